#include "corvanta-db/settings.hpp"

namespace corvanta::db {

std::optional<std::string> get_setting(DbPool& pool, std::string_view key) {
  auto conn = pool.get();
  if (!conn) return std::nullopt;
  // Settings are read on many command paths: the statement is compiled once per connection.
  auto stmt = (*conn)->prepare_cached("SELECT value FROM settings WHERE key = ?1");
  if (!stmt) return std::nullopt;
  (*stmt)->bind(1, key);
  auto row = (*stmt)->step();
  std::optional<std::string> value;
  if (row && *row) value = (*stmt)->column_text(0);
  // Left on its row, the statement would keep the connection's read snapshot open.
  (*stmt)->reset();
  return value;
}

std::expected<void, std::string> set_setting(DbPool& pool, std::string_view key, std::string_view value) {
  auto conn = pool.get();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = (*conn)->prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
  if (!stmt) return std::unexpected(stmt.error().message);
  stmt->bind(1, key).bind(2, value);
  if (auto done = stmt->run(); !done) return std::unexpected(done.error().message);
  return {};
}

}  // namespace corvanta::db
