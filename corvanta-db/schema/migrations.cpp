#include "corvanta-db/schema/migrations.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "corvanta-db/log_targets.hpp"
#include "corvanta-db/schema/schema.hpp"

namespace corvanta::db {

namespace {

SchemaError schema_error(const SqlError& error) { return SchemaError{error.message}; }

std::expected<int64_t, SqlError> count_of(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int(0).value_or(0) : 0;
}

// The stored version; nothing when the table holds no row.
std::expected<std::optional<int64_t>, SqlError> stored_version(Connection& conn) {
  auto stmt = conn.prepare("SELECT version FROM schema_version LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<int64_t>{};
  auto version = stmt->column_int(0);
  if (!version) return std::unexpected(SqlError{0, "stored schema version is not an integer"});
  return version;
}

// The counts table and its three triggers are not in any schema version, so a file written
// elsewhere may lack them, or have lost the triggers with a rebuilt messages table: whatever
// is missing is installed and the counts are taken again from the rows, in one transaction.
std::expected<void, SqlError> install_unread_counts(Connection& conn) {
  auto present = count_of(conn,
                          "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name = 'unread_counts') OR "
                          "(type = 'trigger' AND name IN ('messages_unread_ai', 'messages_unread_ad', "
                          "'messages_unread_au') AND tbl_name = 'messages')");
  if (!present) return std::unexpected(present.error());
  if (*present == 4) return {};
  auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  if (auto created = conn.exec(kUnreadCountsScript); !created) return created;
  if (auto counted = conn.exec(kUnreadCountsRebuild); !counted) return counted;
  return tx->commit();
}

}  // namespace

std::expected<void, SchemaError> init_schema(DbPool& pool) {
  auto pooled = pool.get();
  if (!pooled) return std::unexpected(SchemaError{pooled.error()});
  Connection& conn = **pooled;

  auto has_version_table =
      count_of(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='schema_version'");
  if (!has_version_table) return std::unexpected(schema_error(has_version_table.error()));

  if (*has_version_table > 0) {
    // An unreadable version must not pass for an old one: migrating from 0 would drop and
    // rebuild tables of a database that may be current. An empty table is the one case
    // where the migrations run from the start (they are safe on any version).
    auto version = stored_version(conn);
    if (!version) {
      return std::unexpected(SchemaError{"failed to read schema version: " + version.error().message});
    }
    const int64_t from = version->value_or(0);
    if (from < kCurrentSchemaVersion) {
      if (auto migrated = run_migrations(conn, from); !migrated) {
        return std::unexpected(schema_error(migrated.error()));
      }
    }
  }

  if (auto created = conn.exec(kSchemaScript); !created) return std::unexpected(schema_error(created.error()));
  if (auto counts = install_unread_counts(conn); !counts) return std::unexpected(schema_error(counts.error()));
  if (auto index = conn.exec(kConversationIndexScript); !index) return std::unexpected(schema_error(index.error()));

  auto rows = count_of(conn, "SELECT COUNT(*) FROM schema_version");
  if (!rows) return std::unexpected(schema_error(rows.error()));
  if (*rows == 0) {
    auto insert = conn.prepare("INSERT INTO schema_version (version) VALUES (?1)");
    if (!insert) return std::unexpected(schema_error(insert.error()));
    insert->bind(1, int64_t{kCurrentSchemaVersion});
    if (auto done = insert->run(); !done) return std::unexpected(schema_error(done.error()));
  }
  BASE_LOG(info, kDbLogTarget, fmt::format("Database schema initialized (version {})", kCurrentSchemaVersion));
  return {};
}

std::expected<bool, SqlError> table_exists(Connection& conn, std::string_view table) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, table);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row && stmt->column_int(0).value_or(0) > 0;
}

std::expected<std::vector<std::string>, SqlError> table_columns(Connection& conn, std::string_view table) {
  // The table-valued form of PRAGMA table_info takes the name as a bound value.
  auto stmt = conn.prepare("SELECT name FROM pragma_table_info(?1)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, table);
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return names;
    if (auto name = stmt->column_text(0)) names.push_back(std::move(*name));
  }
}

std::expected<void, SqlError> run_migration_step(Connection& conn, int to_version, const StepBody& body) {
  auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(tx.error());

  auto fail = [&](const SqlError& error) -> std::expected<void, SqlError> {
    if (auto rolled = tx->rollback(); !rolled) {
      BASE_LOG(error, kDbLogTarget, "migration rollback failed", {"to_version", to_version},
               {"error", rolled.error().message});
    }
    BASE_LOG(error, kDbLogTarget, "migration step failed; rolled back", {"to_version", to_version},
             {"error", error.message});
    return std::unexpected(error);
  };

  auto message = body(conn);
  if (!message) return fail(message.error());
  // The step counts as done only once it is committed; a failed COMMIT is rolled back.
  if (auto committed = tx->commit(); !committed) {
    BASE_LOG(error, kDbLogTarget, "migration step failed; rolled back", {"to_version", to_version},
             {"error", committed.error().message});
    return std::unexpected(committed.error());
  }
  BASE_LOG(info, kDbLogTarget, *message);
  return {};
}

}  // namespace corvanta::db
