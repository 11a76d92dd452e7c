/*
 * Reads conversations and unread counts from the database, and deletes messages together with what
 * hangs on them. A page takes two queries on one connection: the rows become JSON records first,
 * then one query over their ids fetches the reactions to attach. The query functions hand no error
 * to their caller: a failure yields an empty, zero or shorter result, sometimes with a log line.
 * Both deletions go through conv_delete_rows, which changes the rows in one write transaction and
 * returns the stored file names they held.
 */
#include "corvanta-db/messages/conversations.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "corvanta-db/log_targets.hpp"
#include "corvanta-db/messages/purge.hpp"
#include "corvanta-db/messages/reactions.hpp"
#include "corvanta-db/connection/rows.hpp"

namespace corvanta::db {

namespace {

// Column positions of the messages table.
enum ConvColumn : int {
  // The values follow the column order of SELECT *, from 0 up to 21 for delivery_method, so a
  // change to the table's column order has to be mirrored here. Extra columns do no harm at the
  // end, where conv_page puts its _rw.
  kConvId = 0,
  kConvSource,
  kConvDestination,
  kConvContent,
  kConvTitle,
  kConvTimestamp,
  kConvState,
  kConvDirection,
  kConvRttMs,
  kConvHops,
  kConvPath,
  kConvIdentityId,
  kConvAttachmentName,
  kConvAttachmentStoredName,
  kConvImageName,
  kConvImageStoredName,
  kConvReplyToId,
  kConvReplyToPreview,
  kConvGameId,
  kConvGameAction,
  kConvGameMoveSan,
  kConvDeliveryMethod,
};

using ConvValue = std::expected<nlohmann::json, std::string>;

std::string conv_unreadable(std::string_view column) { return "unreadable column " + std::string(column); }

// column_text does not convert, so NULL or a number in the column is an error such as "unreadable
// column id", not an empty text.
ConvValue conv_text(const Statement& stmt, int col, std::string_view name) {
  if (auto text = stmt.column_text(col)) return nlohmann::json(std::move(*text));
  return std::unexpected(conv_unreadable(name));
}

ConvValue conv_text_or_null(const Statement& stmt, int col, std::string_view name) {
  if (stmt.column_type(col) == ValueType::Null) return nlohmann::json(nullptr);
  return conv_text(stmt, col, name);
}

// Infinite and NaN numbers have no JSON form.
nlohmann::json conv_finite(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// Takes integers too, since column_number widens them. NULL is an error unless null_allowed, but
// an infinite value passes as JSON null in either case.
ConvValue conv_number(const Statement& stmt, int col, std::string_view name, bool null_allowed) {
  if (null_allowed && stmt.column_type(col) == ValueType::Null) return nlohmann::json(nullptr);
  if (auto value = stmt.column_number(col)) return conv_finite(*value);
  return std::unexpected(conv_unreadable(name));
}

ConvValue conv_hops(const Statement& stmt) {
  if (stmt.column_type(kConvHops) == ValueType::Null) return nlohmann::json(nullptr);
  if (auto value = stmt.column_int(kConvHops)) return nlohmann::json(*value);
  return std::unexpected(conv_unreadable("hops"));
}

// {"filename", "stored_name"} when a file is stored under a non-empty name, else null.
nlohmann::json conv_file(const Statement& stmt, int name_col, int stored_col) {
  std::string stored = text_or(stmt, stored_col);
  if (stored.empty()) return nullptr;
  nlohmann::json file = nlohmann::json::object();
  file["filename"] = text_or(stmt, name_col);
  file["stored_name"] = std::move(stored);
  return file;
}

nlohmann::json conv_attachments(const Statement& stmt) {
  nlohmann::json file = conv_file(stmt, kConvAttachmentName, kConvAttachmentStoredName);
  if (file.is_null()) return file;
  return nlohmann::json::array({std::move(file)});
}

}  // namespace

std::expected<nlohmann::json, std::string> message_row_to_json(const Statement& stmt) {
  struct Required {
    const char* key;
    ConvValue value;
  };
  // All eight are read before any is checked, and the first bad one in this order names the error:
  // with both id and source unreadable the text is "unreadable column id".
  Required required[] = {
      {"delivery_method", conv_text_or_null(stmt, kConvDeliveryMethod, "delivery_method")},
      {"destination", conv_text(stmt, kConvDestination, "destination")},
      {"hops", conv_hops(stmt)},
      {"id", conv_text(stmt, kConvId, "id")},
      {"path", conv_text_or_null(stmt, kConvPath, "path")},
      {"rtt_ms", conv_number(stmt, kConvRttMs, "rtt_ms", true)},
      {"source", conv_text(stmt, kConvSource, "source")},
      {"timestamp", conv_number(stmt, kConvTimestamp, "timestamp", false)},
  };
  nlohmann::json record = nlohmann::json::object();
  for (auto& field : required) {
    if (!field.value) return std::unexpected(field.value.error());
    record[field.key] = std::move(*field.value);
  }
  // The fields from here on do not fail the row: text_or falls back to a default text, and a
  // missing file gives null, not an empty list.
  record["attachments"] = conv_attachments(stmt);
  record["content"] = text_or(stmt, kConvContent);
  record["direction"] = text_or(stmt, kConvDirection, "outbound");
  record["game_action"] = text_or(stmt, kConvGameAction);
  record["game_id"] = text_or(stmt, kConvGameId);
  record["game_move_san"] = text_or(stmt, kConvGameMoveSan);
  record["identity_id"] = text_or(stmt, kConvIdentityId);
  record["image"] = conv_file(stmt, kConvImageName, kConvImageStoredName);
  record["reply_to_id"] = text_or(stmt, kConvReplyToId);
  record["reply_to_preview"] = text_or(stmt, kConvReplyToPreview);
  record["state"] = text_or(stmt, kConvState, "unknown");
  record["title"] = text_or(stmt, kConvTitle);
  return record;
}

namespace {

// The page query's rows as records; a failing step ends the page with what was read.
std::vector<nlohmann::json> conv_page(Connection& conn, std::string_view peer, std::string_view identity_id) {
  std::vector<nlohmann::json> page;
  // The inner query takes the newest rows and the outer one turns them oldest first: with a limit
  // of 2 and times 1, 2, 3 it picks 3 and 2 and returns 2, 3. rowid breaks ties, so messages of
  // equal time keep one fixed order. The source != ?1 in the second half keeps a message whose
  // source and destination are both the peer from appearing twice, as UNION ALL drops no
  // duplicates.
  auto stmt = conn.prepare(
      "SELECT * FROM ("
      "SELECT * FROM ("
      "SELECT *, rowid AS _rw FROM messages WHERE source = ?1 AND identity_id = ?2 "
      "UNION ALL "
      "SELECT *, rowid AS _rw FROM messages WHERE destination = ?1 AND identity_id = ?2 AND source != ?1"
      ") ORDER BY timestamp DESC, _rw DESC LIMIT ?3"
      ") ORDER BY timestamp ASC, _rw ASC");
  if (!stmt) return page;
  stmt->bind(1, peer).bind(2, identity_id).bind(3, kConversationPageSize);
  for (auto row = stmt->step(); row && *row; row = stmt->step()) {
    if (auto record = message_row_to_json(*stmt)) page.push_back(std::move(*record));
  }
  return page;
}

using ConvReactionMap = std::unordered_map<std::string, nlohmann::json>;

// The reactions of every message of the page in one query, by message id, oldest first.
ConvReactionMap conv_page_reactions(Connection& conn, const std::vector<nlohmann::json>& page,
                                    std::string_view identity_id) {
  ConvReactionMap by_message;
  const size_t n = page.size();
  // For two messages the text becomes IN (?1, ?2) AND identity_id = ?3, so the identity is bound
  // after the ids, at n + 1.
  auto stmt = conn.prepare("SELECT message_id, sender, emoji, timestamp FROM reactions WHERE message_id IN (" +
                           placeholders(n) + ") AND identity_id = ?" + std::to_string(n + 1) +
                           " ORDER BY timestamp ASC");
  if (!stmt) return by_message;
  for (size_t i = 0; i < n; ++i) stmt->bind(static_cast<int>(i + 1), page[i]["id"].get_ref<const std::string&>());
  stmt->bind(static_cast<int>(n + 1), identity_id);
  for (auto row = stmt->step(); row && *row; row = stmt->step()) {
    auto message_id = stmt->column_text(0);
    auto record = reaction_record(*stmt, 1);
    if (!message_id || !record) continue;
    // try_emplace makes the list at a message's first reaction and finds it again for later ones,
    // so the query's time order carries over into each list.
    auto& list = by_message.try_emplace(std::move(*message_id), nlohmann::json::array()).first->second;
    list.push_back(std::move(*record));
  }
  return by_message;
}

}  // namespace

std::vector<nlohmann::json> get_conversation_messages(DbPool& pool, std::string_view peer,
                                                      std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return {};
  auto page = conv_page(**conn, peer, identity_id);
  if (page.empty()) return page;
  auto reactions = conv_page_reactions(**conn, page, identity_id);
  for (auto& message : page) {
    auto found = reactions.find(message["id"].get_ref<const std::string&>());
    message["reactions"] = found == reactions.end() ? nlohmann::json::array() : std::move(found->second);
  }
  return page;
}

std::map<std::string, int64_t> get_all_unread_counts_conn(Connection& conn, std::string_view identity_id) {
  std::map<std::string, int64_t> counts;
  auto stmt = conn.prepare("SELECT source, unread FROM unread_counts WHERE identity_id = ?1 AND unread > 0");
  if (!stmt) {
    BASE_LOG(warn, kDbLogTarget, "get_all_unread_counts_conn: prepare failed", {"error", stmt.error().message});
    return counts;
  }
  stmt->bind(1, identity_id);
  auto row = stmt->step();
  // The first step is taken outside the loop so that its failure can be logged. An empty result
  // holds false, passes here and skips the loop; a failure on a later step just ends the reading.
  if (!row) {
    BASE_LOG(warn, kDbLogTarget, "get_all_unread_counts_conn: query_map failed", {"error", row.error().message});
    return counts;
  }
  for (; row && *row; row = stmt->step()) {
    auto source = stmt->column_text(0);
    auto count = stmt->column_int(1);
    if (source && count) counts.emplace(std::move(*source), *count);
  }
  return counts;
}

int64_t unread_total_conn(Connection& conn, std::string_view identity_id) {
  auto stmt = conn.prepare("SELECT COALESCE(SUM(unread), 0) FROM unread_counts WHERE identity_id = ?1 AND unread > 0");
  if (!stmt) {
    BASE_LOG(warn, kDbLogTarget, "unread_total_conn: prepare failed", {"error", stmt.error().message});
    return 0;
  }
  stmt->bind(1, identity_id);
  auto row = stmt->step();
  if (!row || !*row) return 0;
  return stmt->column_int(0).value_or(0);
}

std::optional<int64_t> conversation_unread_conn(Connection& conn, std::string_view peer, std::string_view identity_id) {
  auto stmt = conn.prepare("SELECT unread FROM unread_counts WHERE identity_id = ?1 AND source = ?2");
  if (!stmt) return std::nullopt;
  stmt->bind(1, identity_id).bind(2, peer);
  auto row = stmt->step();
  if (!row) return std::nullopt;
  // No row means nothing unread and gives 0; nullopt is kept for a query that failed or a count
  // that is not an integer.
  if (!*row) return 0;
  auto count = stmt->column_int(0);
  return count ? std::optional<int64_t>(*count) : std::nullopt;
}

// Steps before it reads, so each call goes on to the next usable row, and the first call needs a
// bound statement not yet stepped. Rows without a text source or an integer count are skipped;
// nullopt means the end or a failed step.
std::optional<UnreadBreakdownEntry> unread_breakdown_row(Statement& stmt) {
  for (auto row = stmt.step(); row && *row; row = stmt.step()) {
    auto source = stmt.column_text(0);
    auto unread = stmt.column_int(2);
    if (!source || !unread) continue;
    return UnreadBreakdownEntry{.source = std::move(*source),
                                .display_name = stmt.column_text(1),
                                .unread = *unread,
                                .content = text_or(stmt, 3),
                                .ts = stmt.column_number(4).value_or(0.0)};
  }
  return std::nullopt;
}

std::vector<UnreadBreakdownEntry> get_unread_breakdown(DbPool& pool, std::string_view identity_id) {
  std::vector<UnreadBreakdownEntry> entries;
  auto conn = pool.get();
  if (!conn) return entries;
  // Count and latest message use the same filter, so each counted source finds its row with rn =
  // 1. Unread messages at times 10 and 20 give unread 2 and the content of time 20. The LEFT JOIN
  // keeps senders who are no contact, without a display name. A NULL state is not counted, since
  // NULL != 'read' is not true.
  auto stmt = (*conn)->prepare(
      "SELECT cnt.source, c.display_name, cnt.unread, latest.content, latest.ts FROM ("
      "SELECT source, COUNT(*) AS unread FROM messages "
      "WHERE direction = 'inbound' AND state != 'read' AND identity_id = ?1 GROUP BY source"
      ") cnt JOIN ("
      "SELECT source, content, timestamp AS ts, "
      "ROW_NUMBER() OVER (PARTITION BY source ORDER BY timestamp DESC) AS rn FROM messages "
      "WHERE direction = 'inbound' AND state != 'read' AND identity_id = ?1"
      ") latest ON latest.source = cnt.source AND latest.rn = 1 "
      "LEFT JOIN contacts c ON c.dest_hash = cnt.source AND c.identity_id = ?1 "
      "ORDER BY latest.ts DESC");
  if (!stmt) {
    BASE_LOG(warn, kDbLogTarget, "get_unread_breakdown: prepare failed", {"error", stmt.error().message});
    return entries;
  }
  stmt->bind(1, identity_id);
  while (auto entry = unread_breakdown_row(*stmt)) entries.push_back(std::move(*entry));
  return entries;
}

namespace {

// Appends the stored file names of the selected rows; a failing step keeps what was read.
void conv_collect_stored_names(Statement& stmt, std::vector<std::string>& names) {
  for (auto row = stmt.step(); row && *row; row = stmt.step()) {
    for (int col : {0, 1}) {
      if (std::string name = text_or(stmt, col); !name.empty()) names.push_back(std::move(name));
    }
  }
}

// The rows to delete: `where` selects them from `messages`, with ?1, ?2... bound to `params`.
struct ConvDeletion {
  // A bare condition without WHERE; it is also appended after AND, so one that holds an OR needs
  // parentheses. These members only view their text, which has to outlive the call.
  std::string_view where;     // empty: every row
  std::vector<std::string_view> delete_extra;  // run after the rows are gone
  std::vector<std::string_view> params;
};

// The names are read and the rows deleted in one write transaction, so the names are those of
// exactly the deleted rows, and none are reported when the rows stay. The ids of the deleted
// received messages join the handled ids, so the same message served again stays deleted, and
// the reactions on the deleted rows go with them.
std::vector<std::string> conv_delete_rows(DbPool& pool, const ConvDeletion& deletion) {
  auto conn = pool.get();
  if (!conn) return {};
  auto tx = Transaction::begin(**conn, Transaction::Mode::Immediate);
  if (!tx) return {};
  const std::string where = deletion.where.empty() ? std::string() : " WHERE " + std::string(deletion.where);
  const std::string and_where = deletion.where.empty() ? std::string() : " AND " + std::string(deletion.where);
  // Takes the number after the caller's parameters: ?3 for a conversation (peer, identity), ?1
  // when every row goes.
  const int now_param = static_cast<int>(deletion.params.size()) + 1;
  // Binds all the parameters to each statement, so every SQL given here must use them all: a
  // number that the statement lacks makes its run fail.
  auto bound = [&](const std::string& sql) {
    auto stmt = (*conn)->prepare(sql);
    for (size_t i = 0; stmt && i < deletion.params.size(); ++i) stmt->bind(static_cast<int>(i + 1), deletion.params[i]);
    return stmt;
  };
  std::vector<std::string> names;
  if (auto select = bound("SELECT attachment_stored_name, image_stored_name FROM messages" + where)) {
    conv_collect_stored_names(*select, names);
  }
  // Kept as a handled id from the later of now and the message's own time, as a received
  // action is.
  auto keep_ids = bound(fmt::format(
      "INSERT INTO handled_messages (id, identity_id, handled_at) "
      "SELECT id, identity_id, MAX(timestamp, ?{0}) FROM messages WHERE direction = 'inbound'{1} "
      "ON CONFLICT(id, identity_id) DO UPDATE SET handled_at = MAX(handled_at, excluded.handled_at)",
      now_param, and_where));
  // The ids are saved before the rows go, since the insert reads them from messages. Its two MAX
  // calls keep the later time: a message dated 50 and deleted at 40 is kept as 50, and an existing
  // entry of 60 stays 60. The fixed WHERE also matters to the parser, as SQLite would otherwise
  // take ON after the table name as a join condition.
  if (!keep_ids) return {};
  keep_ids->bind(now_param, now_timestamp(pool));
  if (!keep_ids->run()) return {};
  // Also ahead of the messages: the subquery finds the reactions through rows that must still
  // exist.
  auto reactions = bound("DELETE FROM reactions WHERE (message_id, identity_id) IN (SELECT id, identity_id FROM messages" +
                         where + ")");
  if (!reactions || !reactions->run()) return {};
  auto remove = bound("DELETE FROM messages" + where);
  if (!remove || !remove->run()) return {};
  for (const std::string_view extra_sql : deletion.delete_extra) {
    if (auto extra = bound(std::string(extra_sql))) (void)extra->run();
  }
  if (!tx->commit()) return {};
  // The deletion is committed by now, so a failed purge is only logged and the names are still
  // returned.
  if (auto purged = purge_deleted_text(**conn); !purged)
    BASE_LOG(warn, kDbLogTarget, "deleted messages may stay on disk until the next checkpoint",
             {"error", purged.error().message});
  return names;
}

// Reactions that wait for a message not received yet go with the conversation they name.
constexpr std::string_view kDeleteWaitingReactions =
    "DELETE FROM reactions WHERE NOT EXISTS (SELECT 1 FROM messages m "
    "WHERE m.id = reactions.message_id AND m.identity_id = reactions.identity_id)";
constexpr std::string_view kDeleteIdentityWaitingReactions =
    "DELETE FROM reactions WHERE identity_id = ?1 AND NOT EXISTS (SELECT 1 FROM messages m "
    "WHERE m.id = reactions.message_id AND m.identity_id = reactions.identity_id)";
// Nothing but the sender ties a waiting reaction to a conversation here, so only the peer's own
// are removed. ?1 and ?2 are the params of delete_conversation_rows, in that order.
constexpr std::string_view kDeletePeerWaitingReactions =
    "DELETE FROM reactions WHERE sender = ?1 AND identity_id = ?2 AND NOT EXISTS (SELECT 1 FROM messages m "
    "WHERE m.id = reactions.message_id AND m.identity_id = reactions.identity_id)";

}  // namespace

std::vector<std::string> delete_messages(DbPool& pool, std::string_view identity_id) {
  // An empty identity means every identity: all messages go, not just those with an empty
  // identity_id.
  if (identity_id.empty()) {
    return conv_delete_rows(pool, {.where = {}, .delete_extra = {kDeleteWaitingReactions}, .params = {}});
  }
  return conv_delete_rows(
      pool, {.where = "identity_id = ?1", .delete_extra = {kDeleteIdentityWaitingReactions}, .params = {identity_id}});
}

std::vector<std::string> delete_conversation_rows(DbPool& pool, std::string_view peer, std::string_view identity_id) {
  // The parentheses keep the identity test on both sides of the OR; without them, messages from
  // the peer to other identities would match too. The conversation's hidden mark is removed with
  // it.
  return conv_delete_rows(pool, {.where = "(source = ?1 OR destination = ?1) AND identity_id = ?2",
                                 .delete_extra = {"DELETE FROM hidden_conversations WHERE dest_hash = ?1 "
                                                  "AND identity_id = ?2",
                                                  kDeletePeerWaitingReactions},
                                 .params = {peer, identity_id}});
}

}  // namespace corvanta::db
