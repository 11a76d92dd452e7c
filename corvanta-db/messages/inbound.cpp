#include "corvanta-db/messages/inbound.hpp"

#include <nlohmann/json.hpp>

#include <span>

#include "corvanta-db/messages/messages.hpp"
#include "corvanta-db/messages/reactions.hpp"
#include "corvanta-db/connection/sqlite.hpp"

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

bool message_with_sender_exists(DbPool& pool, std::string_view message_id, std::string_view sender,
                                std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return false;
  auto stmt = (*conn)->prepare(
      "SELECT 1 FROM messages WHERE id = ?1 AND identity_id = ?2 "
      "AND (lower(source) = lower(?3) OR lower(destination) = lower(?3))");
  if (!stmt) return false;
  stmt->bind(1, message_id).bind(2, identity_id).bind(3, sender);
  auto row = stmt->step();
  return row && *row;
}

}  // namespace

std::optional<std::vector<nlohmann::json>> apply_inbound_reaction(DbPool& pool, std::string_view message_id,
                                                                  std::string_view sender, std::string_view emoji,
                                                                  std::string_view action,
                                                                  std::string_view identity_id) {
  if (!message_with_sender_exists(pool, message_id, sender, identity_id)) return std::nullopt;
  if (action == "remove") {
    remove_reaction(pool, message_id, sender, emoji, identity_id);
  } else {
    add_reaction(pool, message_id, sender, emoji, identity_id);
  }
  return get_reactions(pool, message_id, identity_id);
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
