/*
 * Adds, removes and lists reactions with one SQL statement per call on a pooled connection. The
 * two writers drop their failures silently, and the reader builds its JSON through
 * reaction_record.
 */
#include "corvanta-db/messages/reactions.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "corvanta-db/connection/rows.hpp"

namespace corvanta::db {

std::optional<nlohmann::json> reaction_record(const Statement& stmt, int first) {
  auto sender = stmt.column_text(first);
  auto emoji = stmt.column_text(first + 1);
  auto timestamp = stmt.column_number(first + 2);
  if (!sender || !emoji || !timestamp) return std::nullopt;
  nlohmann::json record = nlohmann::json::object();
  record["emoji"] = std::move(*emoji);
  record["sender"] = std::move(*sender);
  // JSON has no infinity or NaN, so a stored 1e999, which reads back as infinity, becomes an
  // explicit null and the record keeps its three keys.
  record["timestamp"] = std::isfinite(*timestamp) ? nlohmann::json(*timestamp) : nlohmann::json(nullptr);
  return record;
}

void add_reaction(DbPool& pool, std::string_view message_id, std::string_view sender, std::string_view emoji,
                  std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return;
  auto stmt = (*conn)->prepare(
      "INSERT OR IGNORE INTO reactions (message_id, sender, emoji, timestamp, identity_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!stmt) return;
  // The time comes from the pool's clock. For a repeated reaction, OR IGNORE discards the new row
  // together with this time.
  stmt->bind(1, message_id).bind(2, sender).bind(3, emoji).bind(4, now_timestamp(pool)).bind(5, identity_id);
  (void)stmt->run();
}

void remove_reaction(DbPool& pool, std::string_view message_id, std::string_view sender, std::string_view emoji,
                     std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return;
  auto stmt = (*conn)->prepare(
      "DELETE FROM reactions WHERE message_id = ?1 AND sender = ?2 AND emoji = ?3 AND identity_id = ?4");
  if (!stmt) return;
  // All four values must match, so the same emoji from another sender or under another identity
  // stays.
  stmt->bind(1, message_id).bind(2, sender).bind(3, emoji).bind(4, identity_id);
  (void)stmt->run();
}

std::vector<nlohmann::json> get_reactions(DbPool& pool, std::string_view message_id, std::string_view identity_id) {
  std::vector<nlohmann::json> out;
  auto conn = pool.get();
  if (!conn) return out;
  auto stmt = (*conn)->prepare(
      "SELECT sender, emoji, timestamp FROM reactions WHERE message_id = ?1 AND identity_id = ?2 "
      "ORDER BY timestamp ASC");
  if (!stmt) return out;
  stmt->bind(1, message_id).bind(2, identity_id);
  for (auto row = stmt->step(); row && *row; row = stmt->step()) {
    // A row with an unreadable column is skipped, and the rows after it are still listed.
    if (auto record = reaction_record(*stmt, 0)) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace corvanta::db
