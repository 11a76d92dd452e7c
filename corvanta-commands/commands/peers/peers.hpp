#pragma once
// The peers view's list: every messaging or voice peer heard within a week, every contact of
// the active identity, never a blocked one. Read from the database alone, in one statement.
//
//   auto peers = co_await api_get_peers_snapshot(context);   // JSON array of peer records

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "corvanta-db/connection/pool.hpp"

namespace corvanta::commands {

inline constexpr std::string_view kPeersLogTarget = "corvanta_commands::peers";

// How far back a peer that is not a contact still counts as around.
inline constexpr double kPeersWindowSeconds = 604'800.0;

// The snapshot statement: ?1 the cutoff time, ?2 the identity hash.
const std::string& peers_snapshot_sql();

// The snapshot's rows in the statement's order; empty without a connection or when the
// statement cannot be prepared or started, unreadable rows left out.
std::vector<db::PeerRow> get_peers_snapshot(db::DbPool& pool, double cutoff, std::string_view identity_id);

// The page's peer records of `rows`, one for one, each services list without repeats.
nlohmann::json peer_records(std::vector<db::PeerRow> rows);

asio::awaitable<std::expected<nlohmann::json, AppError>> api_get_peers_snapshot(CommandContext context);

std::vector<CommandWrapper> peer_commands();

}  // namespace corvanta::commands
