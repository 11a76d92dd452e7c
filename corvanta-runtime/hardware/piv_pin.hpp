#pragma once
// The PIV PIN of a security key during provisioning: VERIFY, CHANGE REFERENCE DATA, and
// exhausting its retries on purpose before a PIV reset. PINs are text sent as UTF-8 bytes,
// padded to 8 bytes with FF; the session's cache holds the PIN that last succeeded.

#include <expected>
#include <string>
#include <string_view>

#include "rns-tolkey/backend/piv_session.hpp"
#include "rns-tolkey/hardware_key_error.hpp"

namespace corvanta::runtime {

// The PIV factory-default PIN.
inline constexpr std::string_view kFactoryPivPin = "123456";
// Most random VERIFYs (or RESET RETRY COUNTERs) spent to block a retry counter.
inline constexpr int kMostBlockingAttempts = 260;

std::expected<void, rns::tolkey::HardwareKeyError> verify_piv_pin(rns::tolkey::PivSession& session,
                                                                  std::string_view pin);
std::expected<void, rns::tolkey::HardwareKeyError> change_piv_pin(rns::tolkey::PivSession& session,
                                                                  std::string_view current_pin,
                                                                  std::string_view new_pin);
// RESET RETRY COUNTER with a recovery-code guess; on success the new PIN is cached.
std::expected<void, rns::tolkey::HardwareKeyError> reset_piv_retry_counter(rns::tolkey::PivSession& session,
                                                                           std::string_view recovery_code,
                                                                           std::string_view new_pin);

// Random VERIFYs until the card reports the PIN blocked; the message on failure.
std::expected<void, std::string> block_pin_for_reset(rns::tolkey::PivSession& session);

// 8 lower-case hex digits: the head of a fresh random (version 4) UUID's text.
std::string short_random_text();

}  // namespace corvanta::runtime
