/*
 * Merges the search index first and empties the write-ahead log second, so the checkpoint also
 * moves the pages the merge has just written; a failed merge returns before the log is touched.
 */
#include "corvanta-db/messages/purge.hpp"

#include <sqlite3.h>

namespace corvanta::db {

std::expected<void, SqlError> purge_deleted_text(Connection& conn) {
  if (auto merged = conn.exec("INSERT INTO messages_fts(messages_fts) VALUES('optimize')"); !merged) return merged;
  return checkpoint_and_truncate_log(conn);
}

std::expected<void, SqlError> checkpoint_and_truncate_log(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return std::unexpected(stmt.error());
  // This step runs the checkpoint, and a blocked one still yields a row, with 1 in column 0.
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // One row: busy, frames in the log, frames moved.
  if (*row && stmt->column_int(0).value_or(1) != 0) 
    return std::unexpected(SqlError{SQLITE_BUSY, "log checkpoint was blocked by a reader"});
  return {};
}

}  // namespace corvanta::db
