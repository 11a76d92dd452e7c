/*
 * Argument checks and the result shape that the security-key commands share. The functions keep no
 * state, so they can run before a job is queued.
 */
#include "corvanta-commands/commands/hardware/hardware_args.hpp"

#include <nlohmann/json.hpp>

#include "corvanta-runtime/command_args.hpp"

namespace corvanta::commands {

// Counts bytes, not characters: seven digits and one two-byte letter make 9 and are refused.
bool is_security_key_pin(std::string_view pin) { return pin.size() >= 6 && pin.size() <= 8; }

std::optional<std::string> security_key_identity_hash(std::string_view text) {
  if (!runtime::is_hex_len_between(text, 16, 128)) return std::nullopt;
  return runtime::user_hash_text(text, 16, 128);
}

std::expected<std::string, AppError> provisioning_nickname(std::string_view pin,
                                                           const std::optional<std::string>& current_pin,
                                                           std::string_view nickname) {
  // Both PIN checks give the same message, so the caller can't tell which PIN was refused.
  if (!is_security_key_pin(pin)) return std::unexpected(app_error_bad_request(kPinLengthMessage));
  if (current_pin && !is_security_key_pin(*current_pin))
    return std::unexpected(app_error_bad_request(kPinLengthMessage));
  auto cleaned = runtime::sanitize_display_name(nickname);
  if (!cleaned) return std::unexpected(app_error_bad_request(cleaned.error()));
  return std::move(*cleaned);
}

nlohmann::json hw_identity_result(const runtime::ProvisionedIdentity& made) {
  nlohmann::json result = {{"hash", made.hash}, {"lxmf_hash", made.lxmf_hash}};
  // Without a phrase the key is left out, not set to null.
  if (made.recovery_phrase) result["mnemonic"] = *made.recovery_phrase;
  return result;
}

}  // namespace corvanta::commands
