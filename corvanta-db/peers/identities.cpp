/*
 * Manages the local identities: creating or refreshing them, choosing the active one, changing
 * single columns and deleting one with or without its data. Reads share one column list and one
 * row mapper that depends on its order. Switching and deleting each run in a transaction and
 * report errors as text prefixed with the step that failed, while upsert_identity ignores
 * failures. Those three operations also advance a process-wide generation counter before they
 * touch the database.
 */
#include "corvanta-db/peers/identities.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>

#include "base/log.hpp"
#include "corvanta-db/connection/rows.hpp"
#include "corvanta-db/log_targets.hpp"
#include "corvanta-db/messages/purge.hpp"

namespace corvanta::db {
namespace {

// Atomic, so threads can read and advance it without a lock. It counts attempts and not successes:
// a call that then gets no connection has still moved it. Changes to names or the propagation node
// leave it as it is.
std::atomic<uint64_t> identity_generation_counter{0};

// identity_row_json reads these by position, 0 for hash to 11 for propagation_auto_favor_static. A
// new column belongs at the end, together with a new read there; inserting one in the middle would
// shift the later indexes.
constexpr std::string_view kIdentityColumns =
    "hash, lxmf_hash, nickname, display_name, COALESCE(status, '') AS status, created_at, last_used, is_active, "
    "propagation_node, propagation_enabled, propagation_mode, propagation_auto_favor_static";

std::string identity_select(std::string_view tail) {
  return "SELECT " + std::string(kIdentityColumns) + " " + std::string(tail);
}

// Nothing when a column without a fallback holds a value of another type.
std::optional<nlohmann::json> identity_row_json(const Statement& stmt) {
  auto hash = utf8_text(stmt, 0);
  if (!hash) return std::nullopt;
  // NULL reads as "", but a value that is not readable text rejects the whole row. The nickname
  // and the texts after it are more lenient and become their fallback in both cases.
  nlohmann::json lxmf_hash = "";
  if (stmt.column_type(1) != ValueType::Null) {
    auto text = utf8_text(stmt, 1);
    if (!text) return std::nullopt;
    lxmf_hash = std::move(*text);
  }
  auto created_at = number_json(stmt, 5);
  // created_at has to be a number, while last_used may also be NULL and is then JSON null.
  auto last_used = nullable_number_json(stmt, 6);
  if (!created_at || !last_used) return std::nullopt;

  nlohmann::json record = nlohmann::json::object();
  record["hash"] = std::move(*hash);
  record["lxmf_hash"] = std::move(lxmf_hash);
  record["nickname"] = utf8_text(stmt, 2).value_or("");
  record["display_name"] = utf8_text(stmt, 3).value_or("");
  record["status"] = utf8_text(stmt, 4).value_or("");
  record["created_at"] = std::move(*created_at);
  record["last_used"] = std::move(*last_used);
  // The fallbacks differ by column: an unreadable is_active or propagation_enabled counts as off
  // (0), but propagation_auto_favor_static counts as on (1) and the mode as "auto".
  record["is_active"] = stmt.column_int(7).value_or(0);
  record["propagation_node"] = utf8_text(stmt, 8).value_or("");
  record["propagation_enabled"] = stmt.column_int(9).value_or(0);
  record["propagation_mode"] = utf8_text(stmt, 10).value_or("auto");
  record["propagation_auto_favor_static"] = stmt.column_int(11).value_or(1);
  return record;
}

// A null `hash` means that `tail` has no parameter, so pass one exactly when `tail` contains ?1.
// Just the first row is tried: if it can't be read, the result is none.
std::optional<nlohmann::json> first_identity(DbPool& pool, std::string_view tail, const std::string_view* hash) {
  auto conn = pool.get();
  if (!conn) return std::nullopt;
  auto stmt = (*conn)->prepare(identity_select(tail));
  if (!stmt) return std::nullopt;
  if (hash != nullptr) stmt->bind(1, *hash);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return identity_row_json(*stmt);
}

// Gives texts such as "commit: " followed by the database's own message, so a caller can tell
// which step failed.
std::string identity_error(std::string_view context, const SqlError& err) {
  return std::string(context) + ": " + err.message;
}

// Runs one statement with ?1 bound to `hash`.
std::expected<void, SqlError> identity_run(Connection& conn, std::string_view sql, std::string_view hash) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, hash);
  return stmt->run();
}

// Runs `sql` with ?1 = `value`, ?2 = `hash`; the error carries `context`.
std::expected<void, std::string> identity_set_column(Connection& conn, std::string_view context, std::string_view sql,
                                                     std::string_view value, std::string_view hash) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(identity_error(context, stmt.error()));
  stmt->bind(1, value).bind(2, hash);
  if (auto done = stmt->run(); !done) return std::unexpected(identity_error(context, done.error()));
  return {};
}

// The table name is used for the error text alone; the SQL is written out in full and not built
// from it.
struct IdentityCascadeStep {
  std::string_view table;
  std::string_view sql;
};

// Each statement takes the identity's hash as ?1. A new table with an identity_id needs an entry
// here for the cascade to clear it, and the 9 must grow with it: extra entries don't compile, and
// too few would leave a step with empty SQL.
constexpr std::array<IdentityCascadeStep, 9> kIdentityCascade = {{
    {"app_actions", "DELETE FROM app_actions WHERE identity_id = ?1"},
    {"app_sessions", "DELETE FROM app_sessions WHERE identity_id = ?1"},
    {"games", "DELETE FROM games WHERE identity_id = ?1"},
    {"reactions", "DELETE FROM reactions WHERE identity_id = ?1"},
    {"hidden_conversations", "DELETE FROM hidden_conversations WHERE identity_id = ?1"},
    {"blocked_contacts", "DELETE FROM blocked_contacts WHERE identity_id = ?1"},
    {"pending_blackholes", "DELETE FROM pending_blackholes WHERE identity_id = ?1"},
    {"contacts", "DELETE FROM contacts WHERE identity_id = ?1"},
    {"messages", "DELETE FROM messages WHERE identity_id = ?1"},
}};

}  // namespace

uint64_t identity_generation() { return identity_generation_counter.load(); }

void bump_identity_generation() { identity_generation_counter.fetch_add(1); }

void upsert_identity(DbPool& pool, std::string_view hash, std::string_view lxmf_hash, std::string_view nickname,
                     std::string_view display_name) {
  bump_identity_generation();
  auto conn = pool.get();
  if (!conn) return;
  const double now = now_timestamp(pool);
  // ?5 fills both created_at and last_used on insert. On conflict the update leaves created_at,
  // is_active and the propagation columns alone, so refreshing the active identity keeps it active
  // with its node. The hash must be unique in the table for the conflict to arise.
  auto stmt = (*conn)->prepare(
      "INSERT INTO identities (hash, lxmf_hash, nickname, display_name, created_at, last_used, is_active, "
      "propagation_node, propagation_enabled) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 0, '', 0) "
      "ON CONFLICT(hash) DO UPDATE SET lxmf_hash = excluded.lxmf_hash, nickname = excluded.nickname, "
      "display_name = excluded.display_name, last_used = excluded.last_used");
  if (!stmt) return;
  stmt->bind(1, hash).bind(2, lxmf_hash).bind(3, nickname).bind(4, display_name).bind(5, now);
  (void)stmt->run();
}

std::optional<nlohmann::json> get_identity(DbPool& pool, std::string_view hash) {
  return first_identity(pool, "FROM identities WHERE hash = ?1 LIMIT 1", &hash);
}

// New identities are inserted with is_active 0, so none is returned until set_active_identity has
// picked one.
std::optional<nlohmann::json> get_active_identity(DbPool& pool) {
  return first_identity(pool, "FROM identities WHERE is_active = 1 LIMIT 1", nullptr);
}

std::vector<nlohmann::json> list_identities(DbPool& pool) {
  std::vector<nlohmann::json> records;
  auto conn = pool.get();
  if (!conn) return records;
  auto stmt = (*conn)->prepare(identity_select("FROM identities ORDER BY created_at ASC"));
  if (!stmt) return records;
  for (auto row = stmt->step(); row && *row; row = stmt->step()) {
    if (auto record = identity_row_json(*stmt)) records.push_back(std::move(*record));
  }
  return records;
}

// Clears the flag on all rows and then sets it on one, inside a transaction, so that no committed
// state has two active identities or has lost the old one to a failed switch. Each early return
// comes before the commit.
std::expected<void, std::string> set_active_identity(DbPool& pool, std::string_view hash) {
  bump_identity_generation();
  auto conn = pool.get();
  if (!conn) return std::unexpected("pool: " + conn.error());
  const double now = now_timestamp(pool);
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(identity_error("begin", tx.error()));
  if (auto done = (*conn)->exec("UPDATE identities SET is_active = 0"); !done) {
    return std::unexpected(identity_error("deactivate", done.error()));
  }
  auto activate = (*conn)->prepare("UPDATE identities SET is_active = 1, last_used = ?1 WHERE hash = ?2");
  if (!activate) return std::unexpected(identity_error("activate", activate.error()));
  activate->bind(1, now).bind(2, hash);
  if (auto done = activate->run(); !done) return std::unexpected(identity_error("activate", done.error()));
  // An unknown hash makes the UPDATE succeed with 0 rows changed, so success of the statement
  // alone proves nothing. The count has to be read right after it, since a later write on this
  // connection would replace it.
  if ((*conn)->changes() != 1) return std::unexpected("identity not found");
  if (auto done = tx->commit(); !done) return std::unexpected(identity_error("commit", done.error()));
  return {};
}

std::expected<void, std::string> update_identity_names(DbPool& pool, std::string_view hash,
                                                       std::optional<std::string_view> nickname,
                                                       std::optional<std::string_view> display_name) {
  auto conn = pool.get();
  if (!conn) return std::unexpected("pool: " + conn.error());
  // The names are written one after the other, so an error from the display name arrives when the
  // nickname is already stored. An empty text is a value and gets written; nullopt skips the
  // column, and with both absent nothing is written. Unlike in set_active_identity, a hash that
  // matches no row is no error.
  if (nickname) {
    auto done = identity_set_column(**conn, "nickname", "UPDATE identities SET nickname = ?1 WHERE hash = ?2",
                                    *nickname, hash);
    if (!done) return done;
  }
  if (!display_name) return {};
  return identity_set_column(**conn, "display_name", "UPDATE identities SET display_name = ?1 WHERE hash = ?2",
                             *display_name, hash);
}

std::expected<void, std::string> store_identity_propagation_node(DbPool& pool, std::string_view hash,
                                                                 std::string_view node) {
  auto conn = pool.get();
  if (!conn) return std::unexpected("pool: " + conn.error());
  return identity_set_column(**conn, "propagation_node",
                             "UPDATE identities SET propagation_node = ?1 WHERE hash = ?2", node, hash);
}

std::expected<void, std::string> delete_identity(DbPool& pool, std::string_view hash, bool cascade) {
  bump_identity_generation();
  auto conn = pool.get();
  if (!conn) return std::unexpected("pool: " + conn.error());
  // The identity and its dependent rows go in one transaction, so an error in, say, the games step
  // returns "delete games: ..." with nothing committed. Deleting a hash that doesn't exist still
  // succeeds.
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(identity_error("begin", tx.error()));
  if (cascade) {
    for (const auto& step : kIdentityCascade) {
      if (auto done = identity_run(**conn, step.sql, hash); !done) {
        return std::unexpected(identity_error("delete " + std::string(step.table), done.error()));
      }
    }
  }
  if (auto done = identity_run(**conn, "DELETE FROM identities WHERE hash = ?1", hash); !done) {
    return std::unexpected(identity_error("delete identity", done.error()));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(identity_error("commit", done.error()));
  // As a conversation delete: the deleted text leaves the search index and the log too.
  if (cascade) {
    // Runs after the commit, when the rows are already gone for good, so a failure here is logged
    // and the call still returns success. Without the cascade no messages were deleted, and there
    // is nothing to purge.
    if (auto purged = purge_deleted_text(**conn); !purged)
      BASE_LOG(warn, kDbLogTarget, "deleted messages may stay on disk until the next checkpoint",
               {"error", purged.error().message});
  }
  return {};
}

}  // namespace corvanta::db
