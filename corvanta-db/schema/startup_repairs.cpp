#include "corvanta-db/schema/startup_repairs.hpp"

#include <fmt/format.h>

#include <string>

#include "base/log.hpp"
#include "corvanta-db/log_targets.hpp"
#include "corvanta-db/messages/messages.hpp"

namespace corvanta::db {

namespace {

// Runs one UPDATE bound to the identity hash; the rows it changed, or nothing when it failed.
std::optional<int64_t> repair_update(Connection& conn, std::string_view sql, std::string_view identity_hash) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::nullopt;
  stmt->bind(1, identity_hash);
  if (!stmt->run()) return std::nullopt;
  return conn.changes();
}

}  // namespace

void adopt_orphan_rows(DbPool& pool, std::string_view identity_hash) {
  auto conn = pool.get();
  if (!conn) return;
  // Each table separately: a uniqueness clash in one leaves the other's adoption standing.
  (void)repair_update(**conn, "UPDATE contacts SET identity_id = ?1 WHERE identity_id = ''", identity_hash);
  (void)repair_update(**conn, "UPDATE messages SET identity_id = ?1 WHERE identity_id = ''", identity_hash);
  BASE_LOG(info, kDbLogTarget,
           fmt::format("Backfilled identity_id={} on existing contacts/messages", identity_hash.substr(0, 16)));
}

void fail_stale_outbound_messages(DbPool& pool, std::string_view identity_hash) {
  auto conn = pool.get();
  if (!conn) return;
  const std::string sql = "UPDATE messages SET state = 'failed' WHERE direction = 'outbound' AND identity_id = ?1 "
                          "AND state NOT IN " + std::string(kTerminalStatesSql);
  const auto changed = repair_update(**conn, sql, identity_hash);
  if (changed && *changed > 0) {
    BASE_LOG(info, kDbLogTarget, fmt::format("Cleaned up {} stale outbound message(s)", *changed));
  }
}

}  // namespace corvanta::db
