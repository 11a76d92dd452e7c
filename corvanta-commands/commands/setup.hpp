#pragma once
// The end of the first-run setup: the first identity with its recovery phrase and display name,
// then the runtime start onto it.
//
//   auto done = co_await api_setup_complete(context, {.display_name = "Ana"});
//   co_await api_setup_restart(context);   // answers at once; the status moves on from "checking"

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

inline constexpr std::string_view kSetupLogTarget = "corvanta_commands::system";

struct SetupCompleteArgs {
  std::optional<std::string> display_name;
  static constexpr auto kRecord =
      record<SetupCompleteArgs>("SetupCompleteArgs", field("display_name", &SetupCompleteArgs::display_name));
};

// Creates the first identity, or takes the active one, names it and loads its session into the
// state. {"display_name", "identity_hash", "lxmf_hash", "mnemonic", "ok"}, `mnemonic` null when
// the identity was already active; a failed step answers {"error", "ok": false}. Two calls at
// once run one after the other, so that they create one identity.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_setup_complete(CommandContext context,
                                                                            SetupCompleteArgs args);

// Starts the runtime in a detached task with a fresh shutdown signal, the Bluetooth mesh restore
// after it, and answers {"message": "Initializing..."} at once. While another start is in flight
// or a run goes on, starts nothing and answers the same.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_setup_restart(CommandContext context);

// api_setup_complete, api_setup_restart.
std::vector<CommandWrapper> setup_commands();

}  // namespace corvanta::commands
