#pragma once
// The read-only views the network, settings and dashboard screens paint from: the configured
// hub interfaces, the discovered Offline Inbox nodes, the Offline Inbox status, the alerts and
// the announces heard. Records are passed on as their writers stored them.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

// The hub-interfaces snapshot, rebuilt from the configuration file.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_hub_interfaces(CommandContext context);
// The discovered nodes after the stale ones are dropped, each object with "static" set.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_propagation_nodes(CommandContext context);
// The Offline Inbox status payload.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_propagation(CommandContext context);
// The alert list as stored.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_alerts(CommandContext context);
// The announce records in the order their destinations first announced.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_announces(CommandContext context);

// The five views.
std::vector<CommandWrapper> network_view_screens_commands();

}  // namespace corvanta::commands
