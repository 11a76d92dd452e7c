#pragma once
// The database schema at its current version: every table, index, full-text table and
// trigger, as one script that can run against a database holding any part of it.

#include <expected>
#include <string_view>

#include "corvanta-db/connection/sqlite.hpp"

namespace corvanta::db {

inline constexpr int kCurrentSchemaVersion = 33;

// Every statement is IF NOT EXISTS except the update trigger of the full-text index, which
// is dropped and created anew so every database ends up with this definition of it.
extern const std::string_view kSchemaScript;

// The settings every pooled connection gets once, right after opening: write-ahead logging,
// foreign keys on, a 30 s busy timeout, normal synchronisation.
std::expected<void, SqlError> configure_connection(Connection& conn);

}  // namespace corvanta::db
