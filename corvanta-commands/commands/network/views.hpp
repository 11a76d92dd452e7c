#pragma once
// Whether a path to a destination is known, with a diagnosis of the ingress when not, and the
// identities the transport drops. Both ask the local transport actor within the services'
// bounded wait and answer every failure as an ordinary result.
//
//   auto rows = co_await fetch_interface_stats(state);   // nothing when no answer came
//   for (const auto& row : *rows) if (auto entry = ingress_interface_entry(row)) list.push_back(*entry);

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "rns-transport/rpc.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

// The interface statistics rows of the running node; nothing without a node or an answer.
asio::awaitable<std::optional<std::vector<rns::transport::InterfaceStatRpcEntry>>> fetch_interface_stats(
    std::shared_ptr<runtime::RuntimeState> state);

// {"burst_active", "held_announces", "incoming_announce_frequency", "incoming_pr_frequency",
// "name", "pr_burst_active"} of a row that holds announces or is in a burst; nothing otherwise.
std::optional<nlohmann::json> ingress_interface_entry(const rns::transport::InterfaceStatRpcEntry& row);

// The entries of the rows that yield one, in row order.
nlohmann::json held_announce_rows(std::span<const rns::transport::InterfaceStatRpcEntry> rows);

// The "diagnostics" object of a path not found; the reduced form without statistics.
nlohmann::json path_diagnostics(const std::optional<std::vector<rns::transport::InterfaceStatRpcEntry>>& rows);

// {"has_path": true, "hops", "interface", "expires", "via"}, {"has_path": false,
// "diagnostics"} or {"has_path": false, "error"}.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_path_query(CommandContext context, std::string dest_hash);

// The blackhole rows as {"created", "expires_in", "hash", "reason"}, newest first at `now`
// (equal times keep the transport's order).
nlohmann::json network_blackhole_entries(std::span<const rns::transport::BlackholeRpcEntry> rows, double now);

// {"entries": the blackholed identities}; empty without an answer.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_network_blackhole(CommandContext context);

// api_path_query, api_network_blackhole.
std::vector<CommandWrapper> network_view_commands();

}  // namespace corvanta::commands
