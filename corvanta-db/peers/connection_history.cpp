/*
 * Keeps one row per host and port: a use looks the pair up, then either raises the count of the
 * row found or inserts one with a count of 1. Reading goes the other way, turning each row of a
 * caller's statement into JSON by column position, so that statement must deliver the columns in
 * table order.
 */
#include "corvanta-db/peers/connection_history.hpp"

#include <nlohmann/json.hpp>

#include "corvanta-db/connection/rows.hpp"

namespace corvanta::db {
namespace {

std::optional<int64_t> history_row_id(Connection& conn, std::string_view host, int64_t port) {
  auto stmt = conn.prepare("SELECT id, times_used FROM connection_history WHERE host = ?1 AND port = ?2");
  if (!stmt) return std::nullopt;
  stmt->bind(1, host).bind(2, port);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_int(0);
}

// Without a readable id, host, port or last_used the row gives no entry; name and times_used have
// fallbacks, so a NULL count reads as 1.
std::optional<nlohmann::json> history_entry_json(const Statement& stmt) {
  auto id = stmt.column_int(0);
  auto host = utf8_text(stmt, 1);
  auto port = stmt.column_int(2);
  auto last_used = number_json(stmt, 4);
  if (!id || !host || !port || !last_used) return std::nullopt;
  nlohmann::json entry = nlohmann::json::object();
  entry["id"] = *id;
  entry["host"] = std::move(*host);
  entry["port"] = *port;
  entry["name"] = utf8_text(stmt, 3).value_or("");
  entry["last_used"] = std::move(*last_used);
  entry["times_used"] = stmt.column_int(5).value_or(1);
  return entry;
}

}  // namespace

void record_connection(DbPool& pool, std::string_view host, int64_t port, std::string_view name) {
  auto conn = pool.get();
  if (!conn) return;
  const double now = now_timestamp(pool);
  if (auto id = history_row_id(**conn, host, port)) {
    // The CASE tests the bound name, so a use with "" raises the count of a row labelled "Home"
    // and leaves that label alone.
    auto stmt = (*conn)->prepare(
        "UPDATE connection_history SET last_used = ?1, times_used = times_used + 1, "
        "name = CASE WHEN ?2 != '' THEN ?2 ELSE name END WHERE id = ?3");
    if (!stmt) return;
    stmt->bind(1, now).bind(2, name).bind(3, *id);
    (void)stmt->run();
    return;
  }
  auto stmt = (*conn)->prepare(
      "INSERT INTO connection_history (host, port, name, last_used, times_used) VALUES (?1, ?2, ?3, ?4, 1)");
  if (!stmt) return;
  stmt->bind(1, host).bind(2, port).bind(3, name).bind(4, now);
  (void)stmt->run();
}

std::optional<nlohmann::json> connection_history_row(Statement& stmt) {
  return next_readable_row(stmt, history_entry_json);
}

}  // namespace corvanta::db
