#pragma once
// Unlocking the active identity whose start waits for its passcode or security-key PIN: the
// runtime stops, the secret is handed to the next start, and the start reports whether it opened.
//
//   auto answer = co_await unlock_active_identity(state, secret);
//   // {"kind", "ok": true} or {"error", "kind", "locked", "ok": false, "remaining"}

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

// The attempts left that an unlock error names: the decimal number written right before the
// first " attempts remaining"; nothing when there is none or it is above 255.
std::optional<uint8_t> unlock_attempts_remaining(std::string_view error);

// A wrong secret is an answer with "ok" false; only a secret of the wrong length is an error.
// Shared by unlock_identity and the security key's PIN unlock.
asio::awaitable<std::expected<nlohmann::json, AppError>> unlock_active_identity(
    std::shared_ptr<runtime::RuntimeState> state, std::string secret);

// The start after an unlock's stop: a fresh shutdown signal, the status "checking", the start
// (which takes the pending secret) and the Bluetooth mesh restore.
asio::awaitable<void> start_after_unlock_stop(std::shared_ptr<runtime::RuntimeState> state);

asio::awaitable<std::expected<nlohmann::json, AppError>> unlock_identity(CommandContext context, std::string secret);

// unlock_identity.
std::vector<CommandWrapper> identity_unlock_commands();

}  // namespace corvanta::commands
