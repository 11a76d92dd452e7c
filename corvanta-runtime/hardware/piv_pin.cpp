/*
 * Sends the PIN commands of the PIV application and wears out the PIN's retry counter ahead of a
 * reset. Changing the PIN and resetting it with the recovery code share send_pin_pair, which pads
 * both values, sends them, wipes its buffers and caches the new PIN once the card accepts it.
 * Verifying is left to the token library.
 */
#include "corvanta-runtime/hardware/piv_pin.hpp"

#include <algorithm>

#include "rns-crypto/crypto.hpp"
#include "rns-tolkey/backend/token_worker.hpp"
#include "rns-tolkey/mgmt/piv_mgmt.hpp"
#include "rns-tolkey/transport/apdu.hpp"

namespace corvanta::runtime {
namespace {

namespace tk_pin = rns::tolkey;
using PinErrorKind = tk_pin::HardwareKeyError::Kind;

constexpr size_t kPivPinBytes = 8;
constexpr uint8_t kInsChangeReference = 0x24;
constexpr uint8_t kInsResetRetryCounter = 0x2C;

// Wipes a buffer when it goes out of scope.
struct PinWipe {
  // A reference, so the buffer must be declared before its wiper: locals are destroyed in reverse
  // order, and the wipe then runs while the bytes still exist.
  base::ByteVec& bytes;
  ~PinWipe() { base::secure_zero(bytes); }
};

// A longer PIN is refused, not cut: cut, any PIN with the same first 8 bytes would match.
std::expected<void, tk_pin::HardwareKeyError> append_padded(base::ByteVec& out, std::string_view pin) {
  if (pin.size() > kPivPinBytes) return std::unexpected(tk_pin::HardwareKeyError::of(PinErrorKind::PinTooLong));
  const size_t at = out.size();
  // The field is filled with FF first and the PIN copied over its start: "123456" becomes its six
  // digits followed by FF FF.
  out.resize(at + kPivPinBytes, 0xFF);
  std::copy(pin.begin(), pin.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  return {};
}

// Two padded PINs under one instruction; on 90 00 `cached` goes into the session's cache.
std::expected<void, tk_pin::HardwareKeyError> send_pin_pair(tk_pin::PivSession& session, uint8_t ins,
                                                            std::string_view first, std::string_view second,
                                                            std::string_view cached) {
  base::ByteVec data;
  PinWipe wipe_data{data};
  // Room for both fields up front, so the second append does not reallocate and leave a copy of
  // the first PIN in freed memory.
  data.reserve(2 * kPivPinBytes);
  if (auto ok = append_padded(data, first); !ok) return ok;
  if (auto ok = append_padded(data, second); !ok) return ok;
  // 0x80 is the key reference of the PIV PIN. The command holds its own copy of both values, hence
  // the second wiper.
  base::ByteVec command = tk_pin::build_apdu(ins, 0x00, 0x80, data);
  PinWipe wipe_command{command};
  auto answer = tk_pin::send_piv_command(session, command);
  if (!answer) return std::unexpected(answer.error());
  if (auto checked = tk_pin::check_status_word(*answer); !checked) return std::unexpected(checked.error());
  tk_pin::cache_pin(session, base::as_span(cached));
  return {};
}

}  // namespace

std::expected<void, tk_pin::HardwareKeyError> verify_piv_pin(tk_pin::PivSession& session, std::string_view pin) {
  return tk_pin::verify_pin(session, base::as_span(pin));
}

std::expected<void, tk_pin::HardwareKeyError> change_piv_pin(tk_pin::PivSession& session, std::string_view current_pin,
                                                             std::string_view new_pin) {
  return send_pin_pair(session, kInsChangeReference, current_pin, new_pin, new_pin);
}

std::expected<void, tk_pin::HardwareKeyError> reset_piv_retry_counter(tk_pin::PivSession& session,
                                                                      std::string_view recovery_code,
                                                                      std::string_view new_pin) {
  auto sent = send_pin_pair(session, kInsResetRetryCounter, recovery_code, new_pin, new_pin);
  // Transport failures say nothing about the code, so they pass through unchanged.
  if (sent || sent.error().kind == PinErrorKind::Disconnected || sent.error().kind == PinErrorKind::Pcsc) return sent;
  // The same status words, said of the recovery code.
  if (sent.error().kind == PinErrorKind::PinIncorrect)
    return std::unexpected(tk_pin::HardwareKeyError::recovery_code_incorrect(sent.error().first));
  if (sent.error().kind == PinErrorKind::PinLocked)
    return std::unexpected(tk_pin::HardwareKeyError::of(PinErrorKind::RecoveryCodeLocked));
  return sent;
}

// Succeeds only when the card reports the PIN locked. A guess that happens to be right restores
// the retry counter, so the loop carries on just as after a wrong one. The attempt limit keeps it
// from running forever.
std::expected<void, std::string> block_pin_for_reset(tk_pin::PivSession& session) {
  for (int attempt = 0; attempt < kMostBlockingAttempts; ++attempt) {
    std::string guess = short_random_text();
    auto verified = verify_piv_pin(session, guess);
    base::secure_zero(guess);
    if (verified || verified.error().kind == PinErrorKind::PinIncorrect) continue;
    if (verified.error().kind == PinErrorKind::PinLocked) return {};
    return std::unexpected("could not prepare YubiKey PIN for reset: " + verified.error().message());
  }
  return std::unexpected(std::string("could not prepare YubiKey PIN for reset"));
}

std::string short_random_text() {
  // The first 8 characters of a version-4 UUID's text are its first 4 bytes, all random.
  const base::ByteVec bytes = rns::crypto::random_bytes(4);
  // Four bytes give eight hex digits, which exactly fills a PIN field, so append_padded does not
  // refuse the text as too long.
  return base::to_hex(bytes);
}

}  // namespace corvanta::runtime
