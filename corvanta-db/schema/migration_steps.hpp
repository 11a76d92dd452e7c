#pragma once
// The numbered migration steps, 2 to the current version, that carry an older database file
// forward one version at a time, each in its own transaction.

#include <cstdint>
#include <expected>

#include "corvanta-db/connection/sqlite.hpp"

namespace corvanta::db {

// Runs every step above `stored_version`, in order, up to the current version; stops at the
// first failing step (the steps before it stay committed).
std::expected<void, SqlError> run_migrations(Connection& conn, int64_t stored_version);

// Runs the steps above `stored_version` up to and including `target_version` only.
std::expected<void, SqlError> run_migrations_until(Connection& conn, int64_t stored_version, int target_version);

}  // namespace corvanta::db
