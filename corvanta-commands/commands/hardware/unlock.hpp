#pragma once
// A security-key identity brought into the running messenger with its PIN: through the unlock
// screen's shared path (hw_unlock), staged for the next start (hw_stage_unlock), or made active
// and unlocked in one step with a restart (hw_activate_and_unlock). A wrong PIN is an answer
// with "ok" false, not an error.
//
//   co_await hw_activate_and_unlock(context, hash, "123456");
//   // {"hash", "ok": true} or {"error", "hash", "locked", "ok": false, "remaining"}

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

// What unlock_active_identity answers for the PIN.
asio::awaitable<std::expected<nlohmann::json, AppError>> hw_unlock(CommandContext context, std::string pin);

// The PIN waits for the next start of the identity active now, and only of that identity: a
// PIN tried on another key would spend one of its tries. With no identity active it waits for
// whichever protected identity starts.
asio::awaitable<std::expected<nlohmann::json, AppError>> hw_stage_unlock(CommandContext context, std::string pin);

// Refuses identities without a row or without a hardware record before anything changes; then
// holds the identity lifecycle lock across the activation, the restart and the answer.
asio::awaitable<std::expected<nlohmann::json, AppError>> hw_activate_and_unlock(CommandContext context,
                                                                                std::string hash, std::string pin);

}  // namespace corvanta::commands
