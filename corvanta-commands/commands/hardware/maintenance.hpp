#pragma once
// Looking after security keys and the identities bound to them: a PIN change once the key is
// proven to be the identity's, a reset of the key's PIV application (every key on it erased),
// and the removal of a hardware identity from this computer.
//
//   co_await hw_change_pin(context, hash, "123456", "654321");   // {"ok": true}
//   co_await hw_remove(context, hash);   // {"needs_setup", "removed": true}

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

asio::awaitable<std::expected<nlohmann::json, AppError>> hw_change_pin(CommandContext context, std::string hash,
                                                                       std::string current_pin, std::string new_pin);

// Refused while more than one key is plugged in: the reset cannot be undone.
asio::awaitable<std::expected<nlohmann::json, AppError>> hw_reset_piv(CommandContext context);

// Only a hardware identity (its folder holds identity.hwid) is removed: its rows and folder go,
// and a runtime running it is stopped and stays stopped. Runs under the identity lifecycle
// lock, so that no switch starts the identity again while it goes.
asio::awaitable<std::expected<nlohmann::json, AppError>> hw_remove(CommandContext context, std::string hash);

}  // namespace corvanta::commands
