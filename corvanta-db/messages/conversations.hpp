#pragma once
// Reading stored messages back for the interface (one conversation page, unread counts) and
// deleting them. A conversation is the peer's destination hash under one local identity.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"

namespace corvanta::db {

// Messages a conversation page holds at most.
inline constexpr int64_t kConversationPageSize = 100;

// The MessageRecord of the current row, whose first 22 columns are the messages table's in
// table order; the error names the column that makes the row unusable.
std::expected<nlohmann::json, std::string> message_row_to_json(const Statement& stmt);

// The 100 newest messages with `peer`, oldest first, each with its "reactions".
std::vector<nlohmann::json> get_conversation_messages(DbPool& pool, std::string_view peer,
                                                      std::string_view identity_id);

// Unread inbound messages per peer, on the caller's connection; peers with none are absent.
std::map<std::string, int64_t> get_all_unread_counts_conn(Connection& conn, std::string_view identity_id);
// All unread inbound messages of the identity, on the caller's connection; 0 on any failure.
int64_t unread_total_conn(Connection& conn, std::string_view identity_id);
// The kept unread count of one conversation; none when it could not be read.
std::optional<int64_t> conversation_unread_conn(Connection& conn, std::string_view peer, std::string_view identity_id);

struct UnreadBreakdownEntry {
  std::string source;
  std::optional<std::string> display_name;
  int64_t unread = 0;
  std::string content;  // of the latest unread message
  double ts = 0.0;
};

// One entry per peer with unread messages, the most recent unread message first.
std::vector<UnreadBreakdownEntry> get_unread_breakdown(DbPool& pool, std::string_view identity_id);

// The next readable entry of the breakdown query's rows; nothing at the end or on a step failure.
std::optional<UnreadBreakdownEntry> unread_breakdown_row(Statement& stmt);

// Deletes the messages of `identity_id` (of every identity when empty) and returns the stored
// attachment and image names of the deleted rows; none when the rows could not be deleted.
std::vector<std::string> delete_messages(DbPool& pool, std::string_view identity_id);

// Deletes the conversation's messages and its hidden entry; the stored file names as above.
std::vector<std::string> delete_conversation_rows(DbPool& pool, std::string_view peer, std::string_view identity_id);

}  // namespace corvanta::db
