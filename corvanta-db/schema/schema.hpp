#pragma once
// The database schema at its current version: every table, index, full-text table and
// trigger, as one script that can run against a database holding any part of it.

#include <expected>
#include <string_view>

#include "corvanta-db/connection/sqlite.hpp"

namespace corvanta::db {

inline constexpr int kCurrentSchemaVersion = 34;

// Every statement is IF NOT EXISTS except the update trigger of the full-text index, which
// is dropped and created anew so every database ends up with this definition of it.
extern const std::string_view kSchemaScript;

// The unread count of each conversation (identity and sender), kept by triggers on `messages`
// as rows are stored, read, moved and deleted, so that no reader counts the messages. Not part
// of any schema version: every start installs what is missing and then recounts.
extern const std::string_view kUnreadCountsScript;

// Recounts every conversation's unread messages into the table.
extern const std::string_view kUnreadCountsRebuild;

// The newest message of each conversation found by seeking, not by reading every message: the
// conversation list is built after every arrival. Not part of any schema version either.
extern const std::string_view kConversationIndexScript;

// The settings every pooled connection gets once, right after opening: write-ahead logging,
// foreign keys on, a 30 s busy timeout, normal synchronisation, a page cache of 512 KiB.
std::expected<void, SqlError> configure_connection(Connection& conn);

}  // namespace corvanta::db
