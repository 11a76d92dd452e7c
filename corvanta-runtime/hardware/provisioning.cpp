/*
 * Prepares a security key for an identity and fills it from a seed phrase. check_slots_empty
 * guards existing keys, prepare_provisioning authenticates the management key and sets the PIN,
 * and provision_from_seed imports both private keys and writes the record file. Those records, one
 * folder per identity, are what load_hwid_for_identity later searches by serial number.
 */
#include "corvanta-runtime/hardware/provisioning.hpp"

#include <system_error>

#include "corvanta-runtime/hardware/piv_pin.hpp"
#include "rns-tolkey/mgmt/piv_mgmt.hpp"
#include "rns-tolkey/seed/seed_phrase.hpp"
#include "rns-tolkey/transport/apdu.hpp"

namespace corvanta::runtime {
namespace {

namespace tk_prov = rns::tolkey;
using ProvisionErrorKind = tk_prov::HardwareKeyError::Kind;

// The card's answers for a key reference that holds nothing.
bool prov_is_no_such_key(const tk_prov::HardwareKeyError& error) {
  // Only 6A 88 and 6A 82 count as an empty slot. Another answer, such as 69 82, proves nothing
  // about the slot, and check_slots_empty refuses on it.
  return error.kind == ProvisionErrorKind::Apdu && error.first == 0x6A &&
         (error.second == 0x88 || error.second == 0x82);
}

std::string prov_attempts_text(uint8_t left) { return std::to_string(left) + (left == 1 ? " attempt" : " attempts"); }

std::string pin_preparation_message(const tk_prov::HardwareKeyError& error) {
  if (error.kind == ProvisionErrorKind::PinIncorrect) {
    // error.first is the number of tries left, so 2 gives "2 attempts remaining" in the text.
    return "YubiKey PIV PIN is not at the factory default (" + prov_attempts_text(error.first) +
           " remaining). Reset the security key to set up a new Corvanta identity, or use it as an existing key "
           "with its current PIN.";
  }
  if (error.kind == ProvisionErrorKind::PinLocked) {
    return "YubiKey PIV PIN is locked. Reset the PIV application before provisioning. Resetting PIV erases the "
           "Corvanta keys on that YubiKey.";
  }
  return "could not prepare YubiKey PIN: " + error.message();
}

// Leaves the card with new_pin as its PIN and that PIN proven. A given current PIN is the starting
// point; a missing or empty one means the factory PIN is assumed, and if the card has another PIN,
// that costs one of its tries.
std::expected<void, tk_prov::HardwareKeyError> prov_bring_pin(tk_prov::PivSession& session, std::string_view new_pin,
                                                              std::optional<std::string_view> current_pin) {
  if (current_pin && !current_pin->empty()) {
    // Verifying first stops a wrong PIN here, after one try, before a change is sent. It also
    // covers the case where both PINs are equal and nothing needs changing.
    if (auto verified = verify_piv_pin(session, *current_pin); !verified) return verified;
    if (*current_pin == new_pin) return {};
    return change_piv_pin(session, *current_pin, new_pin);
  }
  // When the wanted PIN is the factory one there is nothing to change, but it is still verified,
  // so a card with a different PIN fails here and not later.
  if (new_pin == kFactoryPivPin) return verify_piv_pin(session, kFactoryPivPin);
  return change_piv_pin(session, kFactoryPivPin, new_pin);
}

uint8_t prov_touch_byte(tk_prov::TouchPolicy policy) {
  switch (policy) {
    case tk_prov::TouchPolicy::Never:
      return tk_prov::kTouchNever;
    case tk_prov::TouchPolicy::Always:
      return tk_prov::kTouchAlways;
    case tk_prov::TouchPolicy::Cached:
      return tk_prov::kTouchCached;
  }
  // Reached only by a value outside the three enumerators; it then falls back to no touch.
  return tk_prov::kTouchNever;
}

std::expected<void, tk_prov::HardwareKeyError> prov_import_private_key(tk_prov::PivSession& session, uint8_t slot,
                                                                       uint8_t algorithm, uint8_t key_tag,
                                                                       const rns::crypto::Key32& key,
                                                                       tk_prov::TouchPolicy touch) {
  base::ByteVec command = tk_prov::import_key_to_slot(slot, algorithm, key_tag, key, prov_touch_byte(touch));
  auto answer = tk_prov::send_piv_command(session, command);
  // The command contains the private key in the clear, so it is wiped straight after sending and
  // before the answer is checked, which covers the error returns as well.
  base::secure_zero(command);
  if (!answer) return std::unexpected(answer.error());
  if (auto checked = tk_prov::check_status_word(*answer); !checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace

std::filesystem::path identities_folder(const std::filesystem::path& app_dir) { return app_dir / "identities"; }

tk_prov::HwidToken hwid_token_of(const tk_prov::PivSession& session) {
  return {session.token.device_type(), session.token.serial, session.token.firmware};
}

std::expected<rns::crypto::Key32, tk_prov::HardwareKeyError> read_slot_public_key(tk_prov::PivSession& session,
                                                                                  uint8_t slot) {
  // The public key comes from the slot's metadata, so an empty slot shows up as an error from the
  // card. check_slots_empty builds on the same read.
  auto metadata = tk_prov::read_piv_metadata(session, slot);
  if (!metadata) return std::unexpected(metadata.error());
  return tk_prov::parse_metadata_public_key(*metadata);
}

std::expected<void, std::string> check_slots_empty(const std::filesystem::path& app_dir, tk_prov::PivSession& session) {
  // The record is looked up first because it can name the identity that would be lost. A key
  // without a serial goes straight to the slot reads.
  if (session.token.serial) {
    if (auto existing = load_hwid_for_identity(app_dir, *session.token.serial)) {
      const std::string held =
          existing->nickname.empty() ? "an existing identity" : "identity '" + existing->nickname + "'";
      return std::unexpected("This YubiKey already holds " + held +
                             ". Provisioning permanently erases it \u2014 confirm to overwrite.");
    }
  }
  auto signing = tk_prov::read_piv_metadata(session, tk_prov::kSlotSigning);
  auto agreement = tk_prov::read_piv_metadata(session, tk_prov::kSlotKeyAgreement);
  // One readable slot is enough to refuse. Passing this point also means both reads hold an error,
  // which the loop below needs before it calls error().
  if (signing || agreement) {
    return std::unexpected(std::string(
        "This YubiKey already contains keys in the Corvanta PIV identity slots. Provisioning permanently erases "
        "those keys \u2014 confirm to overwrite."));
  }
  // A slot that could not be read may hold keys: erasing them needs the user's confirmation.
  for (const auto* read : {&signing, &agreement}) {
    if (!prov_is_no_such_key(read->error()))
      return std::unexpected("could not check the PIV identity slots: " + read->error().message());
  }
  return {};
}

std::expected<void, std::string> prepare_provisioning(tk_prov::PivSession& session, std::string_view new_pin,
                                                      std::optional<std::string_view> current_pin) {
  // The management key comes before the PIN, so if it is not accepted the flow stops with the PIN
  // unchanged and no PIN try spent.
  if (auto authenticated = tk_prov::authenticate_management_key(session); !authenticated)
    return std::unexpected("could not authenticate YubiKey management key: " + authenticated.error().message());
  if (auto brought = prov_bring_pin(session, new_pin, current_pin); !brought)
    return std::unexpected(pin_preparation_message(brought.error()));
  return {};
}

std::expected<tk_prov::HwidWritten, tk_prov::HardwareKeyError> provision_from_seed(
    tk_prov::PivSession& session, const tk_prov::HwidWriteRequest& request, std::string_view phrase) {
  // The phrase is turned into keys before the card is touched, so a phrase that gives no keys
  // fails with both slots as they were.
  auto keys = tk_prov::derive_seed_keys(phrase);  // SeedKeys wipes its private halves when dropped
  if (!keys) return std::unexpected(keys.error());
  if (auto authenticated = tk_prov::authenticate_management_key(session); !authenticated)
    return std::unexpected(authenticated.error());
  // Signing key first, then key agreement, then the file. If the second import fails, the signing
  // slot already holds the new key but no record is written; the next run without force then stops
  // at check_slots_empty.
  if (auto imported = prov_import_private_key(session, tk_prov::kSlotSigning, tk_prov::kAlgorithmEd25519,
                                              tk_prov::kKeyTagEd25519, keys->ed25519_seed, request.touch_signing);
      !imported)
    return std::unexpected(imported.error());
  if (auto imported = prov_import_private_key(session, tk_prov::kSlotKeyAgreement, tk_prov::kAlgorithmX25519,
                                              tk_prov::kKeyTagX25519, keys->x25519_private, request.touch_encryption);
      !imported)
    return std::unexpected(imported.error());
  // The file gets the public halves only, along with the token's type, serial and firmware.
  return tk_prov::write_hwid_file(hwid_token_of(session), request, keys->ed25519_public, keys->x25519_public);
}

std::optional<ExistingHardwareIdentity> load_hwid_for_identity(const std::filesystem::path& app_dir, uint32_t serial) {
  std::error_code error;
  std::filesystem::directory_iterator entries(identities_folder(app_dir), error);
  // A folder that is missing or cannot be opened counts as no identity, which is the normal state
  // before the first one is provisioned.
  if (error) return std::nullopt;
  // The error_code form of increment keeps a failing directory read from throwing; the loop ends
  // and the result is empty.
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    auto record = tk_prov::parse_hwid_file(entries->path() / "identity.hwid");
    // Entries without a readable record are passed over, so stray files or damaged folders do not
    // hide a valid one. The first record with this serial wins, in whatever order the directory
    // lists them.
    if (!record || record->device.serial != serial) continue;
    return ExistingHardwareIdentity{record->identity.hash, record->identity.nickname, false};
  }
  return std::nullopt;
}

}  // namespace corvanta::runtime
