#pragma once
// Making deleted message text leave the files: the search index keeps the words of deleted
// rows in its older segments, and the write-ahead log keeps earlier versions of every page
// until a checkpoint empties it. Freed pages are zeroed by `secure_delete`, which every
// connection sets.

#include <expected>

#include "corvanta-db/connection/sqlite.hpp"

namespace corvanta::db {

// Blocking. Merges the search index into one segment (dropping what deleted rows left) and
// moves the log into the database file, truncating the log to nothing. Run outside a
// transaction, after the deletion committed.
std::expected<void, SqlError> purge_deleted_text(Connection& conn);

// Blocking. The checkpoint alone: the log's content moved into the database file and the log
// truncated to nothing. An error when a reader kept the log from being emptied.
std::expected<void, SqlError> checkpoint_and_truncate_log(Connection& conn);

}  // namespace corvanta::db
