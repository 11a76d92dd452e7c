/*
 * Gives rows without an owner to the starting identity and marks its interrupted sends as failed.
 * Both functions work through one pooled connection and are best effort: without a connection or
 * after a failed statement they return with no error to the caller. Adoption has to come first for
 * an old unowned send to be covered by the second repair, which looks at rows of the given
 * identity.
 */
#include "corvanta-db/schema/startup_repairs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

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

// Accepts digits and lower-case a to f; empty text and upper-case letters are refused.
bool is_plain_hex(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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

// Checks each resumable id against the database, then fails the identity's other unfinished
// outbound messages in one UPDATE.
std::vector<std::string> fail_stale_outbound_messages(DbPool& pool, std::string_view identity_hash,
                                                      const std::vector<std::string>& resumable) {
  std::vector<std::string> kept;
  auto conn = pool.get();
  if (!conn) return kept;
  // Only plain hex ids go into the list the statement reads, so none can change what it does.
  std::string keep_list = "[";
  if (!resumable.empty()) {
    auto stmt = (*conn)->prepare("SELECT 1 FROM messages WHERE id = ?1 AND identity_id = ?2 AND direction = "
                                 "'outbound' AND state NOT IN " + std::string(kTerminalStatesSql));
    for (const auto& id : resumable) {
      if (!stmt || !is_plain_hex(id)) continue;
      // One prepared statement serves all ids, so it is reset before each new binding.
      stmt->reset();
      stmt->bind(1, id);
      stmt->bind(2, identity_hash);
      // An id that is unknown, finished, inbound or of another identity gives no row and is not
      // returned.
      if (auto row = stmt->step(); !row || !*row) continue;
      if (!kept.empty()) keep_list += ",";
      keep_list += "\"" + id + "\"";
      kept.push_back(id);
    }
  }
  // Ids a1 and b2 give ["a1","b2"]. With none kept the list is [], which excludes nothing.
  keep_list += "]";
  const std::string sql = "UPDATE messages SET state = 'failed' WHERE direction = 'outbound' AND identity_id = ?1 "
                          "AND state NOT IN " + std::string(kTerminalStatesSql) +
                          " AND id NOT IN (SELECT value FROM json_each(?2))";
  std::optional<int64_t> changed;
  if (auto stmt = (*conn)->prepare(sql)) {
    stmt->bind(1, identity_hash);
    stmt->bind(2, keep_list);
    if (stmt->run()) changed = (*conn)->changes();
  }
  if (changed && *changed > 0) {
    BASE_LOG(info, kDbLogTarget, fmt::format("Cleaned up {} stale outbound message(s)", *changed));
  }
  return kept;
}

}  // namespace corvanta::db
