/*
 * Keeps two tables keyed by peer and local identity: blocked_contacts and pending_blackholes.
 * Functions given a pool borrow one connection until they return, while the two ending in _conn
 * work on the caller's connection and can join its other writes. Listings prepare a query, bind
 * the identity and then pull entries through the row readers, which pass over rows they cannot
 * convert. Those readers address columns by position, so each SELECT must keep the column order
 * they expect.
 */
#include "corvanta-db/peers/blocking.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <utility>

#include "base/log.hpp"
#include "corvanta-db/log_targets.hpp"
#include "corvanta-db/connection/rows.hpp"

namespace corvanta::db {
namespace {

// Only the hash is required, since an entry without it names no peer; an empty result makes
// next_readable_row move on to the next row. An unreadable name becomes "" and an unreadable time
// 0.0, so a damaged detail does not hide a block from the listing.
std::optional<nlohmann::json> blocked_entry_json(const Statement& stmt) {
  auto hash = utf8_text(stmt, 0);
  if (!hash) return std::nullopt;
  nlohmann::json entry = nlohmann::json::object();
  entry["hash"] = std::move(*hash);
  entry["display_name"] = utf8_text(stmt, 1).value_or("");
  entry["blocked_at"] = number_json(stmt, 2).value_or(nlohmann::json(0.0));
  return entry;
}

// Expects hash, identity, label, TTL and queue time in columns 0 to 4. Hash, identity and time
// must be readable, or the row is skipped.
std::optional<PendingBlackhole> pending_blackhole_of(const Statement& stmt) {
  PendingBlackhole entry;
  auto dest_hash = utf8_text(stmt, 0);
  auto identity_id = utf8_text(stmt, 1);
  auto queued_at = stmt.column_number(4);
  if (!dest_hash || !identity_id || !queued_at) return std::nullopt;
  // NULL means "no label", but a value that is present and unreadable, such as a blob, rejects the
  // row. Otherwise damaged data would pass for an absent label. The TTL below follows the same
  // rule: NULL is absent, the text 'long' drops the row.
  if (stmt.column_type(2) != ValueType::Null) {
    entry.reason_label = utf8_text(stmt, 2);
    if (!entry.reason_label) return std::nullopt;
  }
  if (stmt.column_type(3) != ValueType::Null) {
    entry.ttl_seconds = stmt.column_number(3);
    if (!entry.ttl_seconds) return std::nullopt;
  }
  entry.dest_hash = std::move(*dest_hash);
  entry.identity_id = std::move(*identity_id);
  entry.queued_at = *queued_at;
  return entry;
}

}  // namespace

bool is_blocked(DbPool& pool, std::string_view dest_hash, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return false;
  auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM blocked_contacts WHERE dest_hash = ?1 AND identity_id = ?2");
  if (!stmt) return false;
  stmt->bind(1, dest_hash).bind(2, identity_id);
  auto row = stmt->step();
  // COUNT(*) yields a row even when nothing matches, so "not blocked" arrives as 0. The tests run
  // in order: the step succeeded, it produced a row, and the count is above zero.
  return row && *row && stmt->column_int(0).value_or(0) > 0;
}

void clear_blocked_contacts(DbPool& pool, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return;
  // The empty identity needs its own statement: bound to the filtered DELETE below, it would match
  // only rows whose identity_id is itself empty.
  if (identity_id.empty()) {
    (void)(*conn)->exec("DELETE FROM blocked_contacts");
    return;
  }
  auto stmt = (*conn)->prepare("DELETE FROM blocked_contacts WHERE identity_id = ?1");
  if (!stmt) return;
  stmt->bind(1, identity_id);
  (void)stmt->run();
}

std::optional<nlohmann::json> blocked_contact_row(Statement& stmt) {
  return next_readable_row(stmt, blocked_entry_json);
}

bool delete_pending_blackhole(DbPool& pool, std::string_view dest_hash, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return false;
  auto stmt = (*conn)->prepare("DELETE FROM pending_blackholes WHERE dest_hash = ?1 AND identity_id = ?2");
  if (!stmt) return false;
  stmt->bind(1, dest_hash).bind(2, identity_id);
  // The count belongs to the connection's latest write, so it is read only after a successful run;
  // after a failed one it could still describe an earlier statement. When two calls compete for
  // one row, just the one that removed it gets true.
  return stmt->run().has_value() && (*conn)->changes() != 0;
}

std::optional<PendingBlackhole> pending_blackhole_row(Statement& stmt) {
  return next_readable_row(stmt, pending_blackhole_of);
}

bool enqueue_pending_blackhole(DbPool& pool, std::string_view dest_hash, std::string_view identity_id,
                               std::optional<std::string_view> reason_label, std::optional<double> ttl_seconds) {
  auto conn = pool.get();
  if (!conn) {
    BASE_LOG(warn, kDbLogTarget, "enqueue_pending_blackhole: pool.get() failed", {"error", conn.error()},
             {"dest_hash", dest_hash});
    return false;
  }
  // The lambda brings prepare and run errors to one place, so either leads to a single warning and
  // a false result.
  auto done = [&]() -> std::expected<void, SqlError> {
    // REPLACE removes the earlier row for the same peer and identity and writes a whole new one.
    // Nothing carries over: queueing with a TTL of 60 and then without one leaves the TTL NULL.
    auto stmt = (*conn)->prepare(
        "INSERT OR REPLACE INTO pending_blackholes\n"
        "            (dest_hash, identity_id, reason_label, ttl_seconds, queued_at)\n"
        "            VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, dest_hash).bind(2, identity_id);
    // Absent values must be stored as real NULLs, because pending_blackhole_of would read "" as a
    // label and 0 as a TTL.
    if (reason_label) {
      stmt->bind(3, *reason_label);
    } else {
      stmt->bind_null(3);
    }
    if (ttl_seconds) {
      stmt->bind(4, *ttl_seconds);
    } else {
      stmt->bind_null(4);
    }
    stmt->bind(5, now_timestamp(pool));
    return stmt->run();
  }();
  if (!done) {
    BASE_LOG(warn, kDbLogTarget, "enqueue_pending_blackhole: INSERT failed", {"error", done.error().message},
             {"dest_hash", dest_hash});
    return false;
  }
  return true;
}

std::string block_contact_conn(Connection& conn, std::string_view dest_hash, std::string_view identity_id,
                               double blocked_at) {
  // Stays "" if the query fails, finds no contact, or finds a name that is not readable text; the
  // block is written in each case.
  std::string name;
  if (auto read = conn.prepare("SELECT display_name FROM contacts WHERE dest_hash = ?1 AND identity_id = ?2")) {
    read->bind(1, dest_hash).bind(2, identity_id);
    auto row = read->step();
    if (row && *row) name = utf8_text(*read, 0).value_or("");
  }
  // Blocking again refreshes the row with the contact's current name and the new time. The name is
  // returned whether or not this write succeeds, so it does not tell the caller that the block
  // exists.
  if (auto write = conn.prepare(
          "INSERT OR REPLACE INTO blocked_contacts (dest_hash, identity_id, display_name, blocked_at) "
          "VALUES (?1, ?2, ?3, ?4)")) {
    write->bind(1, dest_hash).bind(2, identity_id).bind(3, name).bind(4, blocked_at);
    (void)write->run();
  }
  // The contact row stays, hidden from the contact lists while blocked, so unblocking brings
  // the contact back with its saved name.
  return name;
}

// Only the block row goes. For a peer that is not blocked the DELETE matches nothing, so repeated
// calls do no harm.
void unblock_contact_conn(Connection& conn, std::string_view dest_hash, std::string_view identity_id) {
  auto remove = conn.prepare("DELETE FROM blocked_contacts WHERE dest_hash = ?1 AND identity_id = ?2");
  if (!remove) return;
  remove->bind(1, dest_hash).bind(2, identity_id);
  (void)remove->run();
}

// An empty vector means nobody is blocked, while no value means the question could not be
// answered; callers should keep the two apart.
std::optional<std::vector<nlohmann::json>> list_blocked_contacts(DbPool& pool, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return std::nullopt;
  auto stmt = (*conn)->prepare(
      "SELECT dest_hash, display_name, blocked_at FROM blocked_contacts WHERE identity_id = ?1 "
      "ORDER BY blocked_at DESC");
  if (!stmt) return std::nullopt;
  stmt->bind(1, identity_id);
  std::vector<nlohmann::json> entries;
  while (auto entry = blocked_contact_row(*stmt)) entries.push_back(std::move(*entry));
  return entries;
}

std::optional<std::vector<PendingBlackhole>> list_pending_blackholes(DbPool& pool, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return std::nullopt;
  // The five columns must stay in this order, as pending_blackhole_of reads them by index.
  auto stmt = (*conn)->prepare(
      "SELECT dest_hash, identity_id, reason_label, ttl_seconds, queued_at\n"
      "            FROM pending_blackholes WHERE identity_id = ?1 ORDER BY queued_at DESC");
  if (!stmt) return std::nullopt;
  stmt->bind(1, identity_id);
  std::vector<PendingBlackhole> entries;
  while (auto entry = pending_blackhole_row(*stmt)) entries.push_back(std::move(*entry));
  return entries;
}

}  // namespace corvanta::db
