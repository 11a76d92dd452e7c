#pragma once
// A new identity on a security key: its keys generated on the key (hardware only: lost with
// it) or imported from a new 12-word phrase returned once for the user to write down. The
// key's PIN becomes `pin`, the identity's record and row are stored and the row made active;
// the running runtime is left alone (the page switches with hw_activate_and_unlock).
//
//   co_await hw_provision_recoverable(context, "123456", std::nullopt, "Work", false);
//   // {"hash", "lxmf_hash", "mnemonic"}

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

asio::awaitable<std::expected<nlohmann::json, AppError>> hw_provision_hardware_only(
    CommandContext context, std::string pin, std::optional<std::string> current_pin, std::string nickname,
    bool force);

asio::awaitable<std::expected<nlohmann::json, AppError>> hw_provision_recoverable(
    CommandContext context, std::string pin, std::optional<std::string> current_pin, std::string nickname,
    bool force);

}  // namespace corvanta::commands
