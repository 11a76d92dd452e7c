#pragma once
// "Check Now" and "Refresh" of the Offline Inbox: a download from the chosen node started on
// request (a node whose downloads keep failing leaves the automatic choice first), and a new
// probe of the candidate nodes.
//
//   auto result = co_await sync_propagation(ctx);   // {"ok", "success", "started", "downloaded", "message"[, "error"]}
//   auto outcome = co_await refresh_propagation_nodes(ctx);   // {"kind": "sent", "count": n}, ...

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

inline constexpr std::string_view kSyncFailureThresholdText =
    "propagation node hit 3 failures within 30 min \u2014 dropping from auto-selection";

// Starts a download when the node is ready; every outcome is answered (never an error) and
// sent as "propagation_sync_result", followed by "propagation_update" outside Off mode.
asio::awaitable<nlohmann::json> sync_propagation(CommandContext context);
// Asks for the candidates' paths, at most once in 10 s.
asio::awaitable<nlohmann::json> refresh_propagation_nodes(CommandContext context);

// sync_propagation, refresh_propagation_nodes.
std::vector<CommandWrapper> propagation_sync_commands();

}  // namespace corvanta::commands
