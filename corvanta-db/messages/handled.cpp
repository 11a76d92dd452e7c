#include "corvanta-db/messages/handled.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace corvanta::db {

bool handled_window_passed(double message_time, double now) {
  return !std::isfinite(message_time) || message_time < now - kHandledMessageKeepSeconds;
}

bool handled_time_ahead(double message_time, double now) {
  return std::isfinite(message_time) && message_time > now + kHandledClockSkewSeconds;
}

bool handled_message_exists(DbPool& pool, std::string_view message_id, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return false;
  auto stmt = (*conn)->prepare("SELECT 1 FROM handled_messages WHERE id = ?1 AND identity_id = ?2");
  if (!stmt) return false;
  stmt->bind(1, message_id).bind(2, identity_id);
  auto row = stmt->step();
  return row && *row;
}

std::expected<void, SqlError> record_handled_message(Connection& conn, std::string_view message_id,
                                                     std::string_view identity_id, double now, double message_time) {
  // `handled_at` holds the start of the keep time: a message signed later than it was handled
  // stays recognised until its own time has aged out too.
  const double kept_from =
      std::isfinite(message_time) ? std::clamp(message_time, now, now + kHandledClockSkewSeconds) : now;
  auto insert = conn.prepare(
      "INSERT INTO handled_messages (id, identity_id, handled_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(id, identity_id) DO UPDATE SET handled_at = MAX(handled_at, excluded.handled_at)");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, message_id).bind(2, identity_id).bind(3, kept_from);
  if (auto done = insert->run(); !done) return done;
  // Indexed by time: each call removes only what aged out since the last.
  auto prune = conn.prepare("DELETE FROM handled_messages WHERE handled_at < ?1");
  if (!prune) return std::unexpected(prune.error());
  prune->bind(1, now - kHandledMessageKeepSeconds);
  return prune->run();
}

void record_handled_message(DbPool& pool, std::string_view message_id, std::string_view identity_id, double now,
                            double message_time) {
  auto conn = pool.get();
  if (!conn) return;
  (void)record_handled_message(**conn, message_id, identity_id, now, message_time);
}

}  // namespace corvanta::db
