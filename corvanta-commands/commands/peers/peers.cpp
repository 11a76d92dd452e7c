/*
 * Builds the peers list from one SQL statement and turns its rows into the page's JSON. The
 * command works out the cutoff time and the active identity first, then reads the database as a
 * blocking task, and only afterwards removes repeated services and shapes the records. Database
 * failures end in an empty or shorter list, never in an error to the caller.
 */
#include "corvanta-commands/commands/peers/peers.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/log.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/peers_payload.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

// True when the comma-separated services hold exactly "lxmf.delivery" or "lxst.telephony".
constexpr std::string_view kServicesFilter =
    "(instr(',' || COALESCE(ia.services, '') || ',', ',lxmf.delivery,') > 0 OR "
    "instr(',' || COALESCE(ia.services, '') || ',', ',lxst.telephony,') > 0)";

// Given to a contact whose services are unknown, so that one who never announced still shows as a
// messaging peer.
constexpr std::string_view kDeliveryAspect = "lxmf.delivery";

// The first half takes recent peers that are not contacts, the second every contact whatever its
// age. UNION ALL does not remove duplicates; the halves stay apart because the first keeps only
// rows where the contact join found nothing. Columns are paired by position, so a change to one
// list must be made in the other at the same place.
std::string build_peers_snapshot_sql() {
  // An empty contact name counts as none, and the announced name is used instead.
  const std::string shared_columns =
      "COALESCE(NULLIF(c.display_name, ''), ia.display_name, '') AS display_name,\n"
      "  COALESCE(ia.status, '') AS profile_status,\n";
  return "SELECT ia.dest_hash,\n  ia.last_seen,\n  ia.first_seen,\n  " + shared_columns +
         "  CASE WHEN c.dest_hash IS NOT NULL THEN 1 ELSE 0 END AS is_contact,\n"
         "  ia.last_interface,\n  ia.identity_hash,\n  COALESCE(ia.services, '') AS services\n"
         "FROM identity_activity ia\n"
         "LEFT JOIN contacts c ON c.dest_hash = ia.dest_hash AND c.identity_id = ?2\n"
         "WHERE ia.last_seen >= ?1\n  AND c.dest_hash IS NULL\n  AND " +
         std::string(kServicesFilter) +
         "\n  AND ia.dest_hash NOT IN (SELECT dest_hash FROM blocked_contacts WHERE identity_id = ?2)\n"
         "UNION ALL\n"
         "SELECT c.dest_hash,\n  ia.last_seen,\n  ia.first_seen,\n  " + shared_columns +
         "  1 AS is_contact,\n"
         "  COALESCE(ia.last_interface, '') AS last_interface,\n"
         "  COALESCE(ia.identity_hash, '') AS identity_hash,\n"
         "  CASE WHEN COALESCE(ia.services, '') = '' THEN '" + std::string(kDeliveryAspect) +
         "' ELSE ia.services END AS services\n"
         "FROM contacts c\n"
         "LEFT JOIN identity_activity ia ON ia.dest_hash = c.dest_hash\n"
         "WHERE c.identity_id = ?2\n"
         "  AND c.dest_hash NOT IN (SELECT dest_hash FROM blocked_contacts WHERE identity_id = ?2)";
}

}  // namespace

const std::string& peers_snapshot_sql() {
  // Built on the first call only; the reference stays valid for later callers, and C++ makes this
  // initialization thread-safe.
  static const std::string sql = build_peers_snapshot_sql();
  return sql;
}

std::vector<db::PeerRow> get_peers_snapshot(db::DbPool& pool, double cutoff, std::string_view identity_id) {
  std::vector<db::PeerRow> rows;
  auto conn = pool.get();
  if (!conn) return rows;
  auto stmt = (*conn)->prepare(peers_snapshot_sql());
  if (!stmt) {
    BASE_LOG(warn, kPeersLogTarget, "get_peers_snapshot: prepare failed", {"error", stmt.error().message});
    return rows;
  }
  // ?2 stands in the statement four times, and one bind fills them all.
  stmt->bind(1, cutoff).bind(2, identity_id);
  while (auto row = db::peers_snapshot_row(*stmt)) rows.push_back(std::move(*row));
  return rows;
}

nlohmann::json peer_records(std::vector<db::PeerRow> rows) {
  for (auto& row : rows) {
    std::vector<std::string> unique;
    unique.reserve(row.services.size());
    for (auto& service : row.services) {
      // Keeps the first of equal services and their order: a, b, a becomes a, b. The search runs
      // before the move, while the text is still there.
      if (std::find(unique.begin(), unique.end(), service) == unique.end()) unique.push_back(std::move(service));
    }
    row.services = std::move(unique);
  }
  return std::move(runtime::peers_payload(rows)["peers"]);
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_get_peers_snapshot(CommandContext context) {
  auto state = context.state;
  // A clock before 1970 reads 0, so the cutoff is then one window before the epoch.
  const double cutoff = std::max(state->clock->now_timestamp(), 0.0) - kPeersWindowSeconds;
  auto active = co_await runtime::active_identity_hashes_async(state);
  // Without an active identity the text is empty, so only contacts and blocks stored under an
  // empty identity apply; recent peers are still listed.
  const std::string identity = active ? active->identity_hash : std::string();
  // Captures its own copies, so the task does not reach into this coroutine's frame.
  auto read = [db = state->db, cutoff, identity] { return get_peers_snapshot(*db, cutoff, identity); };
  auto rows = co_await db::run_db_task(state->blocking, std::move(read));
  // This is the task itself failing; a missing connection or a failed prepare already came back as
  // an empty list.
  if (!rows) {
    BASE_LOG(error, kPeersLogTarget, "peers-snapshot db task panicked", {"error", rows.error()});
    co_return nlohmann::json::array();
  }
  co_return peer_records(std::move(*rows));
}

std::vector<CommandWrapper> peer_commands() {
  std::vector<CommandWrapper> wrappers;
  wrappers.push_back(task_command("api_get_peers_snapshot", api_get_peers_snapshot));
  return wrappers;
}

}  // namespace corvanta::commands
