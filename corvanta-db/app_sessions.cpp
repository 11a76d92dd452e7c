/*
 * Stores game sessions and their numbered actions in SQLite and maps the rows back to JSON
 * records. Functions that take the pool borrow a connection for the length of the call, while the
 * helpers that take a connection run on the one their caller holds and so can join its
 * transaction. Rows are read by column position, so the SELECT * queries depend on the column
 * order of the tables. An unreadable optional column becomes a default and an unreadable required
 * one drops the row. Failed reads look like missing data, whereas saving or appending an action
 * returns an error text.
 */
#include "corvanta-db/app_sessions.hpp"

#include <sqlite3.h>

#include <array>
#include <cmath>
#include <string>

#include "corvanta-db/connection/rows.hpp"

namespace corvanta::db {

namespace {

// Metadata keys the game views read at the top level of a session record.
constexpr std::array<std::string_view, 16> kLiftedGameKeys = {
    "turn", "first_turn", "my_marker", "winner", "terminal", "draw_offered", "move_count",
    "cancelled_by_initiator", "delivery_state", "fen", "legal_moves", "last_move", "in_check",
    "my_color", "terminal_reason", "draw_offer_reason"};

constexpr std::string_view kInsertAppAction =
    "INSERT INTO app_actions (session_id, identity_id, action_num, command, payload_json, sender, timestamp, "
    "envelope_mp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::string_view kCountAppActions =
    "SELECT COUNT(*) FROM app_actions WHERE session_id = ?1 AND identity_id = ?2";

// The statements every game send and every received game action run, kept prepared on each
// connection: preparing them again cost more than running them.
const std::string kListAppSessions = "SELECT * FROM app_sessions WHERE identity_id = ?1 ORDER BY last_action_at DESC";
const std::string kListContactAppSessions =
    "SELECT * FROM app_sessions WHERE identity_id = ?1 AND contact_hash = ?2 ORDER BY last_action_at DESC";
// On a key conflict SQLite deletes the old row and inserts this one, so nothing of the old row is
// merged and every value has to be supplied again.
const std::string kUpsertAppSession =
    "INSERT OR REPLACE INTO app_sessions (session_id, identity_id, app_id, app_version, contact_hash, initiator, "
    "status, metadata, unread, created_at, updated_at, last_action_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

// Resets a cached statement when its reader is done, so that it holds no read open in the pool.
struct ResetOnExit {
  // Held by reference, so the guard must be declared after the statement it resets; it is then
  // destroyed first.
  Statement& stmt;
  ~ResetOnExit() { stmt.reset(); }
};

// Failures leave the table unchanged.
void app_upsert_session_on(Connection& conn, const AppSessionRow& row) {
  // Invalid UTF-8 cannot be written as JSON; replacing it keeps the rest of the map.
  const std::string metadata =
      nlohmann::json(row.metadata).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto stmt = conn.prepare_cached(kUpsertAppSession);
  if (!stmt) return;
  const ResetOnExit done{**stmt};
  Statement& upsert = **stmt;
  upsert.bind(1, row.session_id).bind(2, row.identity_id).bind(3, row.app_id);
  // The version is unsigned 32-bit; widening it to 64 bits keeps a value such as 4000000000
  // positive.
  upsert.bind(4, static_cast<int64_t>(row.app_version)).bind(5, row.contact_hash).bind(6, row.initiator);
  upsert.bind(7, row.status).bind(8, metadata).bind(9, row.unread);
  upsert.bind(10, row.created_at).bind(11, row.updated_at).bind(12, row.last_action_at);
  (void)upsert.run();
}

// Anything that is not one valid JSON value reads as an empty object.
nlohmann::json app_parse_json_or_empty(const Statement& row, int col) {
  auto text = utf8_text(row, col);
  if (!text) return nlohmann::json::object();
  // The last argument turns exceptions off, so a syntax error gives a discarded value: "{} x" ends
  // up as {}. Valid JSON that is not an object, such as [1], is returned as it is, so callers
  // cannot count on getting an object.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

// A time column: a float (INTEGER converted), null when not finite, nothing when not a number.
std::optional<nlohmann::json> app_time_json(const Statement& row, int col) {
  auto value = row.column_number(col);
  if (!value) return std::nullopt;
  // JSON has no infinity or NaN, hence null. Callers can tell the three results apart: 5 gives
  // 5.0, 9e999 gives null, and the text '7' gives nothing.
  return std::isfinite(*value) ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Copies the keys and leaves the metadata whole: {"board":[1,0],"turn":"me","colour":"white"} adds
// `state` and `turn`, while `colour` stays in the metadata alone. Lifted values overwrite fields
// of the same name, so a key added to the list must not match one the record already has, such as
// `status`.
void app_lift_game_keys(const nlohmann::json& metadata, nlohmann::json& record) {
  if (!metadata.is_object()) return;
  if (auto board = metadata.find("board"); board != metadata.end()) record["state"] = *board;
  for (std::string_view key : kLiftedGameKeys) {
    if (auto it = metadata.find(key); it != metadata.end()) record[std::string(key)] = *it;
  }
}

std::optional<nlohmann::json> app_action_json(const Statement& row) {
  auto session_id = utf8_text(row, 0);
  auto action_num = row.column_int(2);
  auto command = utf8_text(row, 3);
  auto sender = utf8_text(row, 5);
  auto timestamp = app_time_json(row, 6);
  // All required columns are checked before the record is built. The identity and the payload are
  // not among them and get defaults below; the envelope in column 7 is left out of the record.
  if (!session_id || !action_num || !command || !sender || !timestamp) return std::nullopt;
  nlohmann::json record = nlohmann::json::object();
  record["session_id"] = std::move(*session_id);
  record["identity_id"] = utf8_text(row, 1).value_or("");
  record["action_num"] = *action_num;
  record["command"] = std::move(*command);
  record["payload"] = app_parse_json_or_empty(row, 4);
  record["sender"] = std::move(*sender);
  record["timestamp"] = std::move(*timestamp);
  return record;
}

std::expected<int64_t, SqlError> app_count_actions_on(Connection& conn, std::string_view session_id,
                                                      std::string_view identity_id) {
  auto stmt = conn.prepare(kCountAppActions);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, session_id).bind(2, identity_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // COUNT(*) yields one row even when nothing matches, so an unknown session counts as 0 in the
  // normal way.
  return *row ? stmt->column_int(0).value_or(0) : 0;
}

// Plain INSERT: a number already taken fails on the table's unique key instead of replacing.
std::expected<void, SqlError> app_insert_action(Connection& conn, const AppActionRow& row, int64_t action_num,
                                                std::optional<std::span<const uint8_t>> envelope) {
  auto stmt = conn.prepare(kInsertAppAction);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, row.session_id).bind(2, row.identity_id).bind(3, action_num).bind(4, row.command);
  stmt->bind(5, row.payload_json).bind(6, row.sender).bind(7, row.timestamp);
  if (envelope) {
    stmt->bind_blob(8, *envelope);
  } else {
    // An absent envelope is stored as NULL, which keeps it distinct from one that is present.
    stmt->bind_null(8);
  }
  return stmt->run();
}

std::string app_action_error(std::string_view context, int64_t action_num, const SqlError& error) {
  // Just the unique-key failure is reported as a number already taken; other errors keep the
  // message SQLite gave.
  if (error.code == SQLITE_CONSTRAINT_UNIQUE) {
    return std::string(context) + ": action " + std::to_string(action_num) + " already stored for this session";
  }
  return std::string(context) + ": " + error.message;
}

// The session, when given, is written in the action's transaction: one commit for both.
std::expected<int64_t, std::string> app_append_action(DbPool& pool, const AppActionRow& row,
                                                      std::optional<std::span<const uint8_t>> envelope,
                                                      const AppSessionRow* session) {
  constexpr std::string_view kContext = "append_app_action";
  // Declared before the transaction, so on an early return the transaction object is destroyed
  // while the connection is still held.
  auto conn = pool.get();
  if (!conn) return std::unexpected(std::string(kContext) + ": " + conn.error());
  // IMMEDIATE takes the write lock before counting, so a second writer waits and counts after us.
  auto tx = Transaction::begin(**conn, Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(std::string(kContext) + ": " + tx.error().message);
  // The count becomes the new number, and `row.action_num` is ignored. With 0, 1 and 2 stored the
  // next is 3. With only 0 and 2 stored the count is 2, which is taken, so the insert below is
  // refused.
  auto count = app_count_actions_on(**conn, row.session_id, row.identity_id);
  if (!count) return std::unexpected(std::string(kContext) + ": " + count.error().message);
  auto saved = app_insert_action(**conn, row, *count, envelope);
  if (!saved) return std::unexpected(app_action_error(kContext, *count, saved.error()));
  if (session) app_upsert_session_on(**conn, *session);
  if (auto done = tx->commit(); !done) return std::unexpected(std::string(kContext) + ": " + done.error().message);
  // Returned only after the commit, so a caller never gets a number whose action was not stored.
  return *count;
}

}  // namespace

// Reads from the row the statement stands on and does not step it. A missing session id, app id or
// contact fails the whole row, even when part of the record is already filled in.
std::optional<nlohmann::json> app_session_row_to_json(const Statement& row) {
  nlohmann::json metadata = app_parse_json_or_empty(row, 7);
  auto session_id = utf8_text(row, 0);
  if (!session_id) return std::nullopt;
  const std::string identity_id = utf8_text(row, 1).value_or("");
  const std::string initiator = utf8_text(row, 5).value_or("");

  nlohmann::json record = nlohmann::json::object();
  // Copied here before the next line moves the string away.
  record["game_id"] = *session_id;
  record["session_id"] = std::move(*session_id);
  record["identity_id"] = identity_id;
  record["my_lxmf_hash"] = identity_id;
  auto app_id = utf8_text(row, 2);
  if (!app_id) return std::nullopt;
  record["app_id"] = std::move(*app_id);
  record["app_version"] = row.column_int(3).value_or(1);
  auto contact_hash = utf8_text(row, 4);
  if (!contact_hash) return std::nullopt;
  record["contact_hash"] = std::move(*contact_hash);
  record["initiator"] = initiator;
  record["challenger"] = initiator;
  record["status"] = utf8_text(row, 6).value_or("pending");
  record["unread"] = row.column_int(8).value_or(0);
  // The default covers only a column that is not a number; an infinite time has already become
  // null and stays null.
  record["created_at"] = app_time_json(row, 9).value_or(0.0);
  record["updated_at"] = app_time_json(row, 10).value_or(0.0);
  record["last_action_at"] = app_time_json(row, 11).value_or(0.0);
  // Must come before the metadata is moved into the record on the next line.
  app_lift_game_keys(metadata, record);
  record["metadata"] = std::move(metadata);
  return record;
}

// Each call moves on by at least one row and passes over rows that cannot be mapped, so callers
// loop until nothing comes back. The end of the rows and a failed step give the same result.
std::optional<nlohmann::json> app_action_row_to_json(Statement& cursor) {
  for (;;) {
    auto row = cursor.step();
    if (!row || !*row) return std::nullopt;
    if (auto record = app_action_json(cursor)) return record;
  }
}

std::optional<nlohmann::json> get_app_session(DbPool& pool, std::string_view session_id,
                                              std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return std::nullopt;
  auto stmt = (*conn)->prepare_cached("SELECT * FROM app_sessions WHERE session_id = ?1 AND identity_id = ?2");
  if (!stmt) return std::nullopt;
  const ResetOnExit done{**stmt};
  (*stmt)->bind(1, session_id).bind(2, identity_id);
  auto row = (*stmt)->step();
  if (!row || !*row) return std::nullopt;
  // The record is built before `done` is destroyed, so the columns are read before the statement
  // is reset.
  return app_session_row_to_json(**stmt);
}

std::vector<nlohmann::json> list_app_sessions(DbPool& pool, std::string_view identity_id,
                                              std::optional<std::string_view> contact_hash) {
  std::vector<nlohmann::json> sessions;
  auto conn = pool.get();
  if (!conn) return sessions;
  auto stmt = (*conn)->prepare_cached(contact_hash ? kListContactAppSessions : kListAppSessions);
  if (!stmt) return sessions;
  const ResetOnExit done{**stmt};
  (*stmt)->bind(1, identity_id);
  // Only the contact query has a second parameter, so it is bound under the same condition that
  // chose the statement.
  if (contact_hash) (*stmt)->bind(2, *contact_hash);
  for (;;) {
    auto row = (*stmt)->step();
    // A failed step ends the list like the last row does, and the sessions read so far are
    // returned.
    if (!row || !*row) return sessions;
    if (auto record = app_session_row_to_json(**stmt)) sessions.push_back(std::move(*record));
  }
}

void upsert_app_session(DbPool& pool, const AppSessionRow& row) {
  auto conn = pool.get();
  if (!conn) return;
  app_upsert_session_on(**conn, row);
}

void delete_app_session(DbPool& pool, std::string_view session_id, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return;
  // Both statements take the same two parameters, so one loop body serves them; the order removes
  // the actions before the session they belong to.
  for (std::string_view sql : {"DELETE FROM app_actions WHERE session_id = ?1 AND identity_id = ?2",
                               "DELETE FROM app_sessions WHERE session_id = ?1 AND identity_id = ?2"}) {
    auto stmt = (*conn)->prepare(sql);
    if (!stmt) continue;
    stmt->bind(1, session_id).bind(2, identity_id);
    (void)stmt->run();
  }
}

// Uses the caller's number without counting, so numbers may arrive in any order and leave gaps.
std::expected<void, std::string> save_app_action(DbPool& pool, const AppActionRow& row,
                                                 std::optional<std::span<const uint8_t>> envelope) {
  auto conn = pool.get();
  if (!conn) return std::unexpected("save_app_action: " + conn.error());
  auto saved = app_insert_action(**conn, row, row.action_num, envelope);
  if (!saved) return std::unexpected(app_action_error("save_app_action", row.action_num, saved.error()));
  return {};
}

std::expected<int64_t, std::string> append_app_action(DbPool& pool, const AppActionRow& row,
                                                      std::optional<std::span<const uint8_t>> envelope) {
  return app_append_action(pool, row, envelope, nullptr);
}

std::expected<int64_t, std::string> append_app_action(DbPool& pool, const AppActionRow& row,
                                                      std::optional<std::span<const uint8_t>> envelope,
                                                      const AppSessionRow& session) {
  auto appended = app_append_action(pool, row, envelope, &session);
  // A failed append does not commit the session either, so it is written again here by itself. The
  // append has given its connection back by now, so this call can get one even from a pool of one.
  // The caller still receives the append's error.
  if (!appended) upsert_app_session(pool, session);
  return appended;
}

int64_t count_app_actions(DbPool& pool, std::string_view session_id, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return 0;
  // A result of 0 can mean no actions or a failed count; the error is dropped here.
  return app_count_actions_on(**conn, session_id, identity_id).value_or(0);
}

}  // namespace corvanta::db
