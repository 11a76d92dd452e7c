#include "corvanta-db/messages/inbound.hpp"

#include <nlohmann/json.hpp>

#include <span>
#include <string>

#include "corvanta-db/messages/messages.hpp"
#include "corvanta-db/messages/reactions.hpp"
#include "corvanta-db/connection/rows.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-db/messages/handled.hpp"

namespace corvanta::db {

bool inbound_message_exists(DbPool& pool, std::string_view message_id, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return false;
  auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM messages WHERE id = ?1 AND identity_id = ?2");
  if (!stmt) return false;
  stmt->bind(1, message_id).bind(2, identity_id);
  auto row = stmt->step();
  if (!row || !*row) return false;
  return stmt->column_int(0).value_or(0) > 0;
}

std::expected<void, std::string> store_inbound_message(DbPool& pool, const InboundMessageRecord& m) {
  return save_message(pool, NewMessage{.id = m.id,
                                       .source = m.source,
                                       .destination = m.destination,
                                       .content = m.content,
                                       .title = m.title,
                                       .timestamp = m.timestamp,
                                       .state = "received",
                                       .direction = "inbound",
                                       .identity_id = m.identity_id,
                                       .attachment_name = m.attachment_name,
                                       .attachment_stored_name = m.attachment_stored_name,
                                       .image_name = m.image_name,
                                       .image_stored_name = m.image_stored_name,
                                       .reply_to_id = m.reply_to_id,
                                       .reply_to_preview = m.reply_to_preview,
                                       .delivery_method = std::nullopt});
}

void unhide_conversation(DbPool& pool, std::string_view dest_hash, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return;
  auto stmt = (*conn)->prepare("DELETE FROM hidden_conversations WHERE dest_hash = ?1 AND identity_id = ?2");
  if (!stmt) return;
  stmt->bind(1, dest_hash).bind(2, identity_id);
  (void)stmt->run();
}

std::vector<PeerRow> record_inbound_activity(DbPool& pool, std::string_view sender_hash, std::string_view identity_id,
                                             double now) {
  static constexpr std::string_view kUpsert =
      "INSERT INTO identity_activity(dest_hash, last_seen, first_seen, announce_count, services)\n"
      "         VALUES (?1, ?2, ?2, 0, ?3)\n"
      "         ON CONFLICT(dest_hash) DO UPDATE SET\n"
      "             last_seen = MAX(excluded.last_seen, last_seen),\n"
      "             services = CASE\n"
      "                 WHEN services = '' THEN excluded.services\n"
      "                 WHEN instr(',' || services || ',', ',' || excluded.services || ',') > 0 THEN services\n"
      "                 ELSE services || ',' || excluded.services\n"
      "             END";
  if (auto conn = pool.get()) {
    if (auto stmt = (*conn)->prepare(kUpsert)) {
      stmt->bind(1, sender_hash).bind(2, now).bind(3, "lxmf.delivery");
      (void)stmt->run();
    }
  }
  const std::string hashes[] = {std::string(sender_hash)};
  return get_peers_by_hashes(pool, hashes, identity_id);
}

namespace {

// Where a reaction's message stands: stored in the sender's conversation, stored in another, or
// not stored (and whether its id was handled: a deleted message, or one that left no row).
enum class ReactionTarget { Conversation, Elsewhere, Handled, Absent };

ReactionTarget reaction_target(Connection& conn, std::string_view message_id, std::string_view sender,
                               std::string_view identity_id) {
  auto stmt = conn.prepare(
      "SELECT lower(source) = lower(?3) OR lower(destination) = lower(?3) FROM messages "
      "WHERE id = ?1 AND identity_id = ?2");
  if (!stmt) return ReactionTarget::Elsewhere;
  stmt->bind(1, message_id).bind(2, identity_id).bind(3, sender);
  if (auto row = stmt->step(); !row) {
    return ReactionTarget::Elsewhere;
  } else if (*row) {
    return stmt->column_int(0).value_or(0) != 0 ? ReactionTarget::Conversation : ReactionTarget::Elsewhere;
  }
  auto handled = conn.prepare("SELECT 1 FROM handled_messages WHERE id = ?1 AND identity_id = ?2");
  if (!handled) return ReactionTarget::Elsewhere;
  handled->bind(1, message_id).bind(2, identity_id);
  auto row = handled->step();
  if (!row) return ReactionTarget::Elsewhere;
  return *row ? ReactionTarget::Handled : ReactionTarget::Absent;
}

// Reactions of `sender` whose message is not stored.
constexpr std::string_view kWaitingOfSender =
    "sender = ?1 AND identity_id = ?2 AND NOT EXISTS (SELECT 1 FROM messages m "
    "WHERE m.id = reactions.message_id AND m.identity_id = reactions.identity_id)";

// Keeps a reaction whose message has not arrived, within the sender's budget; the sender's
// waiting reactions older than a message may be are dropped first.
InboundReactionFate keep_waiting_reaction(Connection& conn, std::string_view message_id, std::string_view sender,
                                          std::string_view emoji, std::string_view identity_id, double now) {
  auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
  if (!tx) return InboundReactionFate::NotKept;
  auto expire = conn.prepare("DELETE FROM reactions WHERE " + std::string(kWaitingOfSender) + " AND timestamp < ?3");
  if (!expire) return InboundReactionFate::NotKept;
  expire->bind(1, sender).bind(2, identity_id).bind(3, now - kWaitingReactionSeconds);
  if (!expire->run()) return InboundReactionFate::NotKept;
  auto count = conn.prepare("SELECT COUNT(*) FROM reactions WHERE " + std::string(kWaitingOfSender));
  if (!count) return InboundReactionFate::NotKept;
  count->bind(1, sender).bind(2, identity_id);
  if (auto row = count->step(); !row || !*row) return InboundReactionFate::NotKept;
  if (count->column_int(0).value_or(kWaitingReactionsPerSender) >= kWaitingReactionsPerSender) {
    return InboundReactionFate::NotKept;
  }
  auto insert = conn.prepare(
      "INSERT OR IGNORE INTO reactions (message_id, sender, emoji, timestamp, identity_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return InboundReactionFate::NotKept;
  insert->bind(1, message_id).bind(2, sender).bind(3, emoji).bind(4, now).bind(5, identity_id);
  if (!insert->run() || !tx->commit()) return InboundReactionFate::NotKept;
  return InboundReactionFate::Waiting;
}

}  // namespace

InboundReactionResult apply_inbound_reaction(DbPool& pool, std::string_view message_id, std::string_view sender,
                                       std::string_view emoji, std::string_view action, std::string_view identity_id,
                                       bool may_wait) {
  ReactionTarget target = ReactionTarget::Elsewhere;
  if (auto conn = pool.get()) target = reaction_target(**conn, message_id, sender, identity_id);
  switch (target) {
    case ReactionTarget::Elsewhere:
    case ReactionTarget::Handled:
      return {InboundReactionFate::Refused, {}};
    case ReactionTarget::Absent:
      if (action == "remove") {
        remove_reaction(pool, message_id, sender, emoji, identity_id);
        return {InboundReactionFate::Waiting, {}};
      }
      if (!may_wait) return {InboundReactionFate::NotKept, {}};
      if (auto conn = pool.get()) {
        return {keep_waiting_reaction(**conn, message_id, sender, emoji, identity_id, now_timestamp(pool)), {}};
      }
      return {InboundReactionFate::NotKept, {}};
    case ReactionTarget::Conversation:
      break;
  }
  if (action == "remove") {
    remove_reaction(pool, message_id, sender, emoji, identity_id);
  } else {
    add_reaction(pool, message_id, sender, emoji, identity_id);
  }
  return {InboundReactionFate::Applied, get_reactions(pool, message_id, identity_id)};
}

std::vector<nlohmann::json> take_waiting_reactions(DbPool& pool, const InboundMessageRecord& message) {
  {
    auto conn = pool.get();
    if (!conn) return {};
    // Nearly every message arrives with none: one look in the message index settles it.
    auto any = (*conn)->prepare("SELECT 1 FROM reactions WHERE message_id = ?1 AND identity_id = ?2 LIMIT 1");
    if (!any) return {};
    any->bind(1, message.id).bind(2, message.identity_id);
    if (auto row = any->step(); !row || !*row) return {};
    // Only the two ends of its conversation react to a message.
    auto strangers = (*conn)->prepare(
        "DELETE FROM reactions WHERE message_id = ?1 AND identity_id = ?2 "
        "AND lower(sender) <> lower(?3) AND lower(sender) <> lower(?4)");
    if (!strangers) return {};
    strangers->bind(1, message.id).bind(2, message.identity_id).bind(3, message.source).bind(4, message.destination);
    if (!strangers->run()) return {};
  }
  return get_reactions(pool, message.id, message.identity_id);
}

std::unordered_map<std::string, int64_t> count_unread_by_source(DbPool& pool, std::string_view identity_id) {
  std::unordered_map<std::string, int64_t> counts;
  auto conn = pool.get();
  if (!conn) return counts;
  auto stmt = (*conn)->prepare("SELECT source, unread FROM unread_counts WHERE identity_id = ?1 AND unread > 0");
  if (!stmt) return counts;
  stmt->bind(1, identity_id);
  for (auto row = stmt->step(); row && *row; row = stmt->step()) {
    auto source = stmt->column_text(0);
    auto count = stmt->column_int(1);
    if (source && count) counts[std::move(*source)] = *count;
  }
  return counts;
}

}  // namespace corvanta::db
