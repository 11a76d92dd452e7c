#pragma once
// Brings any database file the messenger finds, new or written by an earlier release, to the
// current schema: a new file gets the schema script, an older one runs the numbered
// migration steps, each in its own transaction, from its stored version up.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-db/schema/migration_steps.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"

namespace corvanta::db {

// An error of schema initialisation: the pool's text or an SQLite message, unchanged.
struct SchemaError {
  std::string message;
};

// Runs once per process start, before anything else touches the database.
std::expected<void, SchemaError> init_schema(DbPool& pool);

// True when the database holds a table of that name.
std::expected<bool, SqlError> table_exists(Connection& conn, std::string_view table);
// The column names of a table, in order; empty when there is no such table.
std::expected<std::vector<std::string>, SqlError> table_columns(Connection& conn, std::string_view table);

// One step's transaction frame: BEGIN IMMEDIATE, the body (which ends with the version
// update), the step's INFO message, COMMIT; on a failed body or commit, ROLLBACK and the
// ERROR "migration step failed; rolled back".
using StepBody = std::function<std::expected<std::string, SqlError>(Connection&)>;  // → INFO message
std::expected<void, SqlError> run_migration_step(Connection& conn, int to_version, const StepBody& body);

}  // namespace corvanta::db
