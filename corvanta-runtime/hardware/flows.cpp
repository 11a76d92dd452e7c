/*
 * Runs each security-key operation from start to finish and turns its failures into text for the
 * user. The provisioning flows share one path: flow_pre_checks settles slots, management key and
 * PIN, keys are generated on the card or imported from a phrase, write_hwid_file records the
 * public halves, and flow_activate_written hands the result to activation. Adopting existing keys
 * joins that path at the record step. Changing the PIN first compares the inserted key with its
 * stored record, and the reset first uses up both retry counters, because the card refuses it
 * otherwise.
 */
#include "corvanta-runtime/hardware/flows.hpp"

#include <charconv>
#include <vector>

#include "base/clock.hpp"
#include "corvanta-runtime/hardware/activation.hpp"
#include "corvanta-runtime/hardware/piv_pin.hpp"
#include "rns-tolkey/detect/token_detect.hpp"
#include "rns-tolkey/mgmt/piv_mgmt.hpp"
#include "rns-tolkey/seed/seed_phrase.hpp"
#include "rns-tolkey/transport/apdu.hpp"

namespace corvanta::runtime {
namespace {

namespace tk_flow = rns::tolkey;
using FlowErrorKind = tk_flow::HardwareKeyError::Kind;

constexpr uint8_t kInsPivReset = 0xFB;

std::expected<tk_flow::PivSession, std::string> open_flow_session(tk_flow::PcscApi& pcsc) {
  auto token = tk_flow::open_token_session(pcsc);
  // Whatever kept the token from opening, the user gets this one message; the underlying error is
  // dropped here.
  if (!token) return std::unexpected(std::string(kKeyNotDetected));
  return tk_flow::PivSession(std::move(*token), base::system_clock_ptr());
}

tk_flow::HwidWriteRequest flow_write_request(const HardwareFlowEnv& env, const std::string& nickname) {
  // Neither key asks for a touch. When keys come from a phrase, provision_from_seed turns these
  // two policies into the touch byte of its import commands, signing first and encryption second.
  return {nickname, tk_flow::TouchPolicy::Never, tk_flow::TouchPolicy::Never, identities_folder(env.app_dir)};
}

std::expected<ProvisionedIdentity, std::string> flow_activate_written(const HardwareFlowEnv& env,
                                                                      const tk_flow::HwidWritten& written,
                                                                      const std::string& nickname) {
  // Activation runs last, when the keys are on the card and the record file is written. If it
  // fails, the error is returned but both of those stay in place.
  auto lxmf_hash = activate_hardware_identity(env.app_dir, env.pool, written.hash_hex, written.hash, nickname);
  if (!lxmf_hash) return std::unexpected(lxmf_hash.error());
  // The recovery phrase starts out empty here, and hw_provision_recoverable is the one flow that
  // fills it in afterwards.
  return ProvisionedIdentity{written.hash_hex, std::move(*lxmf_hash), nickname, std::nullopt};
}

// The checks every provisioning flow starts with.
std::expected<void, std::string> flow_pre_checks(const HardwareFlowEnv& env, tk_flow::PivSession& session,
                                                 const ProvisionArgs& args) {
  // Force skips just the slot check. The management key and PIN steps below run either way.
  if (!args.force) {
    if (auto empty = check_slots_empty(env.app_dir, session); !empty) return empty;
  }
  std::optional<std::string_view> current;
  // The view borrows the string inside args, which outlives this call. With no current PIN it
  // stays empty, and prepare_provisioning then works from the factory PIN.
  if (args.current_pin) current = *args.current_pin;
  // From here on the card may carry the new PIN, even if a later step of the flow fails. A retry
  // then has to pass that PIN as current_pin, unless it is the factory one.
  return prepare_provisioning(session, args.new_pin, current);
}

std::expected<rns::crypto::Key32, tk_flow::HardwareKeyError> flow_generate_in(tk_flow::PivSession& session,
                                                                              uint8_t slot, uint8_t algorithm) {
  const base::ByteVec command = tk_flow::generate_key_in_slot(slot, algorithm);
  // Three things can fail in turn: the exchange with the card, the status word it answers with,
  // and the parsing of the public key. What comes back is the public half; the private key stays
  // in the slot.
  auto answer = tk_flow::send_piv_command(session, command);
  if (!answer) return std::unexpected(answer.error());
  auto data = tk_flow::check_status_word(*answer);
  if (!data) return std::unexpected(data.error());
  return tk_flow::parse_generated_public_key(*data);
}

std::expected<ProvisionedIdentity, std::string> provision_with_phrase(const HardwareFlowEnv& env,
                                                                      tk_flow::PivSession& session,
                                                                      std::string_view phrase,
                                                                      const ProvisionArgs& args) {
  // The recoverable and the restore flow meet here, so a new phrase and one typed in by the user
  // go through the same derivation and import.
  auto written = provision_from_seed(session, flow_write_request(env, args.nickname), phrase);
  if (!written) return std::unexpected(written.error().message());
  return flow_activate_written(env, *written, args.nickname);
}

std::optional<uint32_t> flow_version_number(std::string_view piece) {
  // One leading plus sign is read as part of the number, as the stored settings are read.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  uint32_t value = 0;
  const auto* end = piece.data() + piece.size();
  auto [at, error] = std::from_chars(piece.data(), end, value);
  // The whole piece must be a number: "7b" stops before the end, "-7" does not parse as unsigned,
  // and "99999999999" overflows 32 bits. Each of them gives no value instead of a partial one.
  if (error != std::errc() || at != end || piece.empty()) return std::nullopt;
  return value;
}

std::string change_pin_message(const tk_flow::HardwareKeyError& error) {
  // For a wrong PIN, error.first holds the tries left: 2 reads "(2 attempts remaining)" and 1
  // reads "(1 attempt remaining)".
  if (error.kind == FlowErrorKind::PinIncorrect) {
    return "Incorrect current YubiKey PIN (" + std::to_string(error.first) +
           (error.first == 1 ? " attempt" : " attempts") + " remaining).";
  }
  if (error.kind == FlowErrorKind::PinLocked)
    return "YubiKey PIV PIN is locked. Reset the security key to use it again.";
  return "could not change YubiKey PIN: " + error.message();
}

// Spends random recovery codes until the card reports the code locked, which is the one successful
// way out. A wrong guess goes on to the next try; an error of another kind, such as a lost
// connection, ends the loop with a message. The PIN must already be blocked on entry, since this
// function blocks it again only after a lucky guess.
std::expected<void, std::string> block_recovery_code(tk_flow::PivSession& session) {
  for (int attempt = 0; attempt < kMostBlockingAttempts; ++attempt) {
    std::string guess = short_random_text();
    std::string new_pin = short_random_text();
    // Guess and PIN are fresh on every try and are wiped before the result is looked at, so every
    // path below leaves them cleared.
    auto reset = reset_piv_retry_counter(session, guess, new_pin);
    base::secure_zero(guess);
    base::secure_zero(new_pin);
    if (reset) {
      // The guess was right and the PIN is a fresh one: block it again.
      if (auto blocked = block_pin_for_reset(session); !blocked) return blocked;
      continue;
    }
    if (reset.error().kind == FlowErrorKind::RecoveryCodeIncorrect) continue;
    if (reset.error().kind == FlowErrorKind::RecoveryCodeLocked) return {};
    return std::unexpected("could not prepare YubiKey recovery counter for reset: " + reset.error().message());
  }
  return std::unexpected(std::string("could not prepare YubiKey recovery counter for reset"));
}

}  // namespace

// Collects the first two dot-separated pieces that parse as numbers and skips the others, so
// "5..7" gives 5 and 7, and "x.7.2" gives 7 and 2. Without a version, or without a single number
// in it, the answer is false.
bool firmware_supported(const std::optional<std::string>& version) {
  if (!version) return false;
  std::vector<uint32_t> numbers;
  std::string_view rest = *version;
  while (numbers.size() < 2) {
    const size_t dot = rest.find('.');
    if (auto number = flow_version_number(rest.substr(0, dot))) numbers.push_back(*number);
    // No dot left means this was the last piece; the prefix removal below needs a real dot
    // position.
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (numbers.empty()) return false;
  // The parts are compared as numbers, not text: "5.10.0" passes because 10 >= 7. A bare "6"
  // passes on its major number alone, while a bare "5" fails for want of a minor one.
  return numbers[0] > 5 || (numbers[0] == 5 && numbers.size() > 1 && numbers[1] >= 7);
}

HwDetectResult hw_detect(const std::filesystem::path& app_dir, tk_flow::PcscApi& pcsc) {
  HwDetectResult result;
  auto tokens = tk_flow::detect_tokens(pcsc);
  if (!tokens || tokens->empty()) {
    result.error = std::string(kKeyNotDetected);
    return result;
  }
  // With several keys plugged in, the first one listed is the one described.
  const tk_flow::DetectedToken& token = tokens->front();
  result.detected = true;
  result.device_type = token.device_type;
  result.serial = token.serial;
  result.firmware = token.firmware;
  result.firmware_ok = firmware_supported(token.firmware);
  // A key that is too old still counts as detected and keeps its details; callers tell the two
  // cases apart by the detected flag, not by the error.
  if (!result.firmware_ok) result.error = std::string(kKeyNotDetected);
  if (token.serial) result.existing = load_hwid_for_identity(app_dir, *token.serial);
  // A record on this computer wins, because it carries a hash and a nickname. Keys in either slot
  // without a record are reported with both left empty and the last flag set, where
  // load_hwid_for_identity clears it.
  if (!result.existing && (token.slot_9a_has_key || token.slot_9d_has_key))
    result.existing = ExistingHardwareIdentity{"", "", true};
  return result;
}

std::expected<ProvisionedIdentity, std::string> hw_provision_hardware_only(const HardwareFlowEnv& env,
                                                                           const ProvisionArgs& args) {
  auto session = open_flow_session(env.pcsc);
  if (!session) return std::unexpected(session.error());
  if (auto ready = flow_pre_checks(env, *session, args); !ready) return std::unexpected(ready.error());
  // Writing to a PIV slot needs the management key. provision_from_seed authenticates right before
  // its imports in the same way.
  if (auto authenticated = tk_flow::authenticate_management_key(*session); !authenticated)
    return std::unexpected(authenticated.error().message());
  // This replaces whatever the signing slot held. If a later step fails, the new key stays in the
  // slot, so the next attempt without force is stopped by check_slots_empty.
  auto signing = flow_generate_in(*session, tk_flow::kSlotSigning, tk_flow::kAlgorithmEd25519);
  if (!signing) return std::unexpected(signing.error().message());
  auto agreement = flow_generate_in(*session, tk_flow::kSlotKeyAgreement, tk_flow::kAlgorithmX25519);
  if (!agreement) return std::unexpected(agreement.error().message());
  auto written =
      tk_flow::write_hwid_file(hwid_token_of(*session), flow_write_request(env, args.nickname), *signing, *agreement);
  if (!written) return std::unexpected(written.error().message());
  return flow_activate_written(env, *written, args.nickname);
}

std::expected<ProvisionedIdentity, std::string> hw_provision_recoverable(const HardwareFlowEnv& env,
                                                                         const ProvisionArgs& args) {
  auto session = open_flow_session(env.pcsc);
  if (!session) return std::unexpected(session.error());
  if (auto ready = flow_pre_checks(env, *session, args); !ready) return std::unexpected(ready.error());
  // The phrase is made only after the checks have passed, so a refused key never leads to one
  // being generated.
  auto phrase = tk_flow::generate_seed_phrase();
  if (!phrase) return std::unexpected(phrase.error().message());
  auto made = provision_with_phrase(env, *session, *phrase, args);
  if (!made) {
    // On failure nobody is shown the phrase, so it is wiped here. On success it moves into the
    // result, and the caller holds it from then on.
    base::secure_zero(*phrase);
    return made;
  }
  made->recovery_phrase = std::move(*phrase);
  return made;
}

std::expected<ProvisionedIdentity, std::string> hw_restore(const HardwareFlowEnv& env, std::string_view phrase,
                                                           const ProvisionArgs& args) {
  auto session = open_flow_session(env.pcsc);
  if (!session) return std::unexpected(session.error());
  if (auto ready = flow_pre_checks(env, *session, args); !ready) return std::unexpected(ready.error());
  // The phrase belongs to the caller, so unlike the recoverable flow this one does not wipe it.
  return provision_with_phrase(env, *session, phrase, args);
}

std::expected<ProvisionedIdentity, std::string> hw_import_existing(const HardwareFlowEnv& env,
                                                                   const std::string& nickname) {
  auto session = open_flow_session(env.pcsc);
  if (!session) return std::unexpected(session.error());
  // Only public keys are read, so the checks and the management key step of the provisioning flows
  // are left out and the card is not changed. Both slots must give a key; an empty one ends the
  // flow before any file is written.
  auto signing = read_slot_public_key(*session, tk_flow::kSlotSigning);
  if (!signing) return std::unexpected(signing.error().message());
  auto agreement = read_slot_public_key(*session, tk_flow::kSlotKeyAgreement);
  if (!agreement) return std::unexpected(agreement.error().message());
  auto written =
      tk_flow::write_hwid_file(hwid_token_of(*session), flow_write_request(env, nickname), *signing, *agreement);
  if (!written) return std::unexpected(written.error().message());
  return flow_activate_written(env, *written, nickname);
}

std::expected<void, std::string> hw_change_pin(const HardwareFlowEnv& env, std::string_view identity_hash,
                                               std::string_view current_pin, std::string_view new_pin,
                                               const std::function<void(std::string_view)>& changed) {
  const std::string not_found = "Hardware identity not found on this device.";
  // The hash names a folder: nothing but a hash may reach the path.
  if (identity_hash.size() != 32 || !base::from_hex(identity_hash)) return std::unexpected(not_found);
  // The record is read before a session is opened, so an unknown identity is refused without
  // touching the key.
  auto record = tk_flow::parse_hwid_file(identities_folder(env.app_dir) / std::string(identity_hash) / "identity.hwid");
  if (!record) return std::unexpected(not_found);
  auto session = open_flow_session(env.pcsc);
  if (!session) return std::unexpected(session.error());
  const std::string mismatch = "Inserted YubiKey does not match this identity.";
  // A key that reports no serial is refused too, because it cannot be matched to the record.
  if (!session->token.serial || *session->token.serial != record->device.serial) return std::unexpected(mismatch);
  auto recorded_signing = tk_flow::decode_hex_key32(record->keys.ed25519_pub, "ed25519_pub");
  // The second key is decoded only if the first one was; otherwise the first error is carried
  // over, so the single check below covers both.
  auto recorded_agreement = recorded_signing ? tk_flow::decode_hex_key32(record->keys.x25519_pub, "x25519_pub")
                                             : std::unexpected(recorded_signing.error());
  if (!recorded_agreement)
    return std::unexpected("Invalid hardware identity metadata: " + recorded_agreement.error().message());
  auto signing = read_slot_public_key(*session, tk_flow::kSlotSigning);
  if (!signing) return std::unexpected("could not verify YubiKey signing key: " + signing.error().message());
  auto agreement = read_slot_public_key(*session, tk_flow::kSlotKeyAgreement);
  if (!agreement) return std::unexpected("could not verify YubiKey encryption key: " + agreement.error().message());
  // The serial alone is not enough: a key that was reset and provisioned again keeps its serial
  // but holds other keys. Comparing both public keys before the PIN is sent means no PIN try is
  // spent on the wrong identity.
  if (*signing != *recorded_signing || *agreement != *recorded_agreement) return std::unexpected(mismatch);
  if (auto done = change_piv_pin(*session, current_pin, new_pin); !done)
    return std::unexpected(change_pin_message(done.error()));
  // The session is still in scope here and closes only on return, which gives the callback the
  // order it relies on. An empty function is skipped.
  if (changed) changed(new_pin);
  return {};
}

std::expected<void, std::string> hw_reset_piv(const HardwareFlowEnv& env) {
  // The session takes the first key listed: with two plugged in, that may not be the one the
  // user means to erase.
  auto tokens = tk_flow::detect_tokens(env.pcsc);
  // A failed detection is let through on purpose of the next step: open_flow_session then reports
  // that no key was found.
  if (tokens && tokens->size() > 1) return std::unexpected(std::string(kMoreThanOneKey));
  auto session = open_flow_session(env.pcsc);
  if (!session) return std::unexpected(session.error());
  return reset_piv_application(*session);
}

std::expected<void, std::string> reset_piv_application(tk_flow::PivSession& session) {
  // The PIN goes first, and block_recovery_code relies on that: it blocks the PIN again if a
  // guessed code happens to unblock it.
  if (auto blocked = block_pin_for_reset(session); !blocked) return blocked;
  if (auto blocked = block_recovery_code(session); !blocked) return blocked;
  const base::ByteVec reset = tk_flow::build_apdu(kInsPivReset, 0x00, 0x00);
  auto answer = tk_flow::send_piv_command(session, reset);
  auto checked = answer ? tk_flow::check_status_word(*answer) : std::unexpected(answer.error());
  if (!checked) {
    const auto& error = checked.error();
    // 69 85 is the ISO 7816 status for conditions of use not satisfied, which gets its own
    // message; other errors keep their own text.
    if (error.kind == FlowErrorKind::Apdu && error.first == 0x69 && error.second == 0x85)
      return std::unexpected(
          std::string("YubiKey refused PIV reset because the PIN and recovery counter were not locked."));
    return std::unexpected("could not reset YubiKey PIV application: " + error.message());
  }
  // The cached PIN belonged to the application that was just erased, so later commands in this
  // session must not use it.
  tk_flow::drop_pin_cache(session);
  return {};
}

}  // namespace corvanta::runtime
