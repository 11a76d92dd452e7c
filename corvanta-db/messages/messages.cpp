/*
 * Reads and writes the messages table over a connection taken from the pool for each call. Saving
 * looks for a row with the same id and identity, then either changes that row's state or inserts a
 * full one. Later state changes of outbound rows go through a guarded UPDATE that leaves terminal
 * rows alone. The two writers hand error text back to the caller, while the two lookups turn a
 * failure into an absent value or the caller's own timestamp.
 */
#include "corvanta-db/messages/messages.hpp"

#include <cmath>
#include <cstdint>

namespace corvanta::db {

namespace {

// -1 when the count cannot be read, so the caller tries the insert and reports its failure.
int64_t message_row_count(Connection& conn, std::string_view id, std::string_view identity_id) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM messages WHERE id = ?1 AND identity_id = ?2");
  if (!stmt) return -1;
  stmt->bind(1, id).bind(2, identity_id);
  auto row = stmt->step();
  if (!row || !*row) return -1;
  return stmt->column_int(0).value_or(-1);
}

// Takes the result of prepare as it is, so a statement that failed to compile and one that failed
// to run are reported the same way. Callers may bind only when the statement exists, but can pass
// it here either way.
std::expected<void, std::string> message_run(std::expected<Statement, SqlError>& stmt) {
  if (!stmt) return std::unexpected(stmt.error().message);
  if (auto done = stmt->run(); !done) return std::unexpected(done.error().message);
  return {};
}

// Has no check for terminal states, unlike update_outbound_state: saving a "delivered" message
// again as "sending" does move it back.
std::expected<void, std::string> message_set_state(Connection& conn, const NewMessage& m) {
  auto stmt = conn.prepare("UPDATE messages SET state = ?1 WHERE id = ?2 AND identity_id = ?3");
  if (stmt) stmt->bind(1, m.state).bind(2, m.id).bind(3, m.identity_id);
  return message_run(stmt);
}

std::expected<void, std::string> message_insert(Connection& conn, const NewMessage& m) {
  auto stmt = conn.prepare(
      "INSERT INTO messages (id, source, destination, content, title, timestamp, state, direction, identity_id, "
      "attachment_name, attachment_stored_name, image_name, image_stored_name, reply_to_id, reply_to_preview, "
      "delivery_method) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
  if (!stmt) return message_run(stmt);
  stmt->bind(1, m.id).bind(2, m.source).bind(3, m.destination).bind(4, m.content).bind(5, m.title);
  stmt->bind(6, m.timestamp).bind(7, m.state).bind(8, m.direction).bind(9, m.identity_id);
  stmt->bind(10, m.attachment_name).bind(11, m.attachment_stored_name);
  stmt->bind(12, m.image_name).bind(13, m.image_stored_name);
  stmt->bind(14, m.reply_to_id).bind(15, m.reply_to_preview);
  // An absent method becomes NULL, which get_delivery_method reads back as nothing; an empty text
  // would be stored as text and come back as a value.
  if (m.delivery_method) {
    stmt->bind(16, *m.delivery_method);
  } else {
    stmt->bind_null(16);
  }
  return message_run(stmt);
}

}  // namespace

std::expected<void, std::string> save_message(DbPool& pool, const NewMessage& message) {
  auto conn = pool.get();
  if (!conn) return std::unexpected(conn.error());
  // Both 0 and -1 go on to the insert. After a failed count the insert then gives the caller a
  // real error text, or succeeds.
  if (message_row_count(**conn, message.id, message.identity_id) > 0) return message_set_state(**conn, message);
  return message_insert(**conn, message);
}

std::expected<bool, std::string> update_outbound_state(DbPool& pool, std::string_view id, std::string_view identity_id,
                                                       std::string_view state, std::optional<double> rtt_ms) {
  auto conn = pool.get();
  if (!conn) return std::unexpected(conn.error());
  // The condition sits in the UPDATE itself, so checking and changing the state are one step, with
  // no gap for another writer. Only constants are joined into the SQL; the caller's values are
  // bound.
  const std::string guard = " AND direction = 'outbound' AND state NOT IN " + std::string(kTerminalStatesSql);
  std::expected<Statement, SqlError> stmt;
  // Two statements, because without a round-trip time the rtt_ms already stored must stay as it
  // is; binding NULL would erase it. The parameter numbers of id and identity differ between them.
  if (rtt_ms) {
    stmt = (*conn)->prepare("UPDATE messages SET state = ?1, rtt_ms = ?2 WHERE id = ?3 AND identity_id = ?4" + guard);
    if (stmt) stmt->bind(1, state).bind(2, *rtt_ms).bind(3, id).bind(4, identity_id);
  } else {
    stmt = (*conn)->prepare("UPDATE messages SET state = ?1 WHERE id = ?2 AND identity_id = ?3" + guard);
    if (stmt) stmt->bind(1, state).bind(2, id).bind(3, identity_id);
  }
  if (auto done = message_run(stmt); !done) return std::unexpected(done.error());
  // Counts the rows matched by the UPDATE just run on this connection, so it must be read before
  // anything else runs there. Setting "sent" on a row already "sent" counts as moved.
  return (*conn)->changes() > 0;
}

std::optional<std::string> get_delivery_method(DbPool& pool, std::string_view id, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return std::nullopt;
  auto stmt = (*conn)->prepare(
      "SELECT delivery_method FROM messages WHERE id = ?1 AND identity_id = ?2 AND direction = 'outbound' LIMIT 1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, id).bind(2, identity_id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_text(0);
}

double get_last_message_time(DbPool& pool, std::string_view peer, std::string_view identity_id, double timestamp) {
  auto conn = pool.get();
  if (!conn) return timestamp;
  // The latest of each direction as its own MAX, which the conversation's indexes answer from
  // their last entry; one MAX over the rows of both would read every message of it.
  auto stmt = (*conn)->prepare(
      "SELECT MAX(latest) FROM ("
      "SELECT (SELECT MAX(timestamp) FROM messages WHERE source = ?1 AND identity_id = ?2) AS latest "
      "UNION ALL "
      "SELECT (SELECT MAX(timestamp) FROM messages WHERE destination = ?1 AND identity_id = ?2 AND source != ?1))");
  // Either inner MAX is NULL when its direction has no messages, and the outer MAX skips NULLs, so
  // one direction is enough. The second arm leaves out rows whose source is the peer, as the first
  // has already covered them.
  if (!stmt) return timestamp;
  stmt->bind(1, peer).bind(2, identity_id);
  auto row = stmt->step();
  // An aggregate without GROUP BY gives a row even for an empty conversation; its value is then
  // NULL, and the check on `latest` below returns the proposed time.
  if (!row || !*row) return timestamp;
  const auto latest = stmt->column_number(0);
  // With a latest of 1000.0, a proposed 999.5 or 1000.0 becomes 1000.001, while 1000.5 is kept. An
  // infinite latest is ignored, since adding to it would make each new timestamp infinite too.
  if (latest && std::isfinite(*latest) && *latest >= timestamp) return *latest + 0.001;
  return timestamp;
}

}  // namespace corvanta::db
