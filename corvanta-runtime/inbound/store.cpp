/*
 * Takes a decoded inbound message from its pending attachment to a database row and then to the
 * user. store_inbound_message_row writes the attachment file, builds the row around the stored
 * name and keeps it in one blocking-pool task; its result is what announce_inbound_message needs
 * to show a notification and emit the events. Reactions take their own path through
 * apply_reaction_road and end in a ReactionRoad that tells the caller what became of them. File
 * and database work is handed to the blocking pool, and the coroutines resume with its results.
 */
#include "corvanta-runtime/inbound/store.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <expected>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/blocking_pool.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-db/messages/conversations.hpp"
#include "corvanta-db/messages/handled.hpp"
#include "corvanta-db/messages/inbound.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/contacts_payload.hpp"
#include "corvanta-runtime/display_names.hpp"
#include "corvanta-runtime/inbound/fields.hpp"
#include "corvanta-runtime/inbound/text.hpp"
#include "corvanta-runtime/json_numbers.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/messaging/conversations.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {
namespace {

// Milliseconds used in attachment file names: 1.5 s gives 1500. A clock at or below zero gives 0,
// because converting a negative double to an unsigned integer is undefined.
uint64_t wall_ms(const base::Clock& clock) {
  const double now = clock.now_timestamp();
  return now > 0 ? static_cast<uint64_t>(now * 1000.0) : 0;
}

// Writes the attachment on the blocking pool; the manager lock only reads where to. A file that
// cannot be written still shows in the message, under a stored name whose file is missing.
asio::awaitable<std::optional<InboundAttachment>> write_attachment(std::shared_ptr<RuntimeState> state,
                                                                   PendingAttachment pending) {
  std::filesystem::path dir;
  {
    // The block ends the guard before the first co_await. Held across a suspension, the mutex
    // would block its other users for the whole file write and might be unlocked on another
    // thread.
    std::lock_guard lock(state->lxmf.mutex);
    // With no manager there is no directory to write to; the message is then stored without its
    // attachment.
    if (!state->lxmf.value) co_return std::nullopt;
    dir = identity_files_dir(*state->lxmf.value);
  }
  const uint64_t ms = wall_ms(*state->clock);
  // Read before the lambda's capture moves the data away, since the log lines below still report
  // the size. The file name is copied into the capture for the same reason: the logs and the
  // result need it afterwards.
  const auto size = pending.data.size();
  auto write = [dir, ms, name = pending.filename, data = std::move(pending.data)] {
    return store_attachment_file(dir, ms, name, data);
  };
  auto ran = co_await base::run_blocking(state->blocking, std::move(write));
  // A pool task that gave no result becomes the same error type as a failed write, with its stored
  // name computed from the same time and file name. Both failures then share the branch below.
  auto stored = ran ? std::move(*ran)
                    : std::expected<std::string, AttachmentWriteError>(
                          std::unexpect, attachment_stored_name(ms, pending.filename), base::IoError::other(ran.error()));
  if (!stored) {
    const AttachmentWriteError& failed = stored.error();
    BASE_LOG(error, kRuntimeLogTarget, "failed to write inbound attachment; the message shows it missing",
             {"file_name", pending.filename}, {"stored", failed.stored_name}, {"error", failed.error.message()});
    // Without a stored name the row would have nothing to point at, so the attachment is left out
    // and only the message remains.
    if (failed.stored_name.empty()) co_return std::nullopt;
    co_return InboundAttachment{pending.kind, std::move(pending.filename), failed.stored_name};
  }
  if (pending.kind == AttachmentKind::File) {
    BASE_LOG(info, kRuntimeLogTarget, "extracted inbound file attachment from FIELD_FILE_ATTACHMENTS",
             {"file_name", pending.filename}, {"stored", *stored}, {"size", size});
  } else {
    BASE_LOG(info, kRuntimeLogTarget, "extracted inbound image from FIELD_IMAGE", {"mime_type", pending.mime},
             {"stored", *stored}, {"size", size});
  }
  co_return InboundAttachment{pending.kind, std::move(pending.filename), std::move(*stored)};
}

// Control characters (0 to 31 and 127 to 159) and the characters with a meaning in HTML markup.
// One of them anywhere in the shortened emoji drops the whole reaction.
bool refused_emoji_character(char32_t c) {
  return c < 32 || (c >= 127 && c <= 159) || c == '"' || c == '&' || c == '\'' || c == '<' || c == '>';
}

}  // namespace

// 32-bit FNV-1a over the sender's bytes, folded into 1000 to 1000999. The same sender gets the
// same id each time, but two senders can share one, so the id does not identify a sender. The
// multiplication wraps on purpose, which is well defined for unsigned integers.
uint32_t inbound_notification_id(std::string_view from) {
  uint32_t h = 2166136261u;
  for (unsigned char c : from) {
    h ^= c;
    h *= 16777619u;
  }
  return (h >> 1) % 1000000u + 1000u;
}

DesktopNotification inbound_notification(std::string_view from, std::string_view name, std::string_view content,
                                         bool has_attachment) {
  // Trimmed before it is cut, so leading blanks do not use up the 120, and a message of white
  // space alone falls back to one of the fixed texts.
  std::string body = utf8_prefix(base::trim_white_space(content), 120);
  if (body.empty()) body = has_attachment ? "New attachment" : "New message";
  return DesktopNotification{.title = "Message from " + std::string(name),
                             .body = std::move(body),
                             .tag = "lxmf:" + std::string(from),
                             .id = inbound_notification_id(from),
                             .game = false};
}

// Builds the row without touching the database. The timestamp stays 0 until keep_inbound_row sets
// it, so a row from here is not ready to be stored directly. At most one of the attachment and
// image name pairs is filled, which announce_inbound_message relies on when it chooses the
// payload's shape.
db::InboundMessageRecord inbound_message_record(const InboundContext& ctx, const lxmf::LxmfMessage& message,
                                                const std::optional<InboundReply>& reply,
                                                const std::optional<InboundAttachment>& attachment) {
  db::InboundMessageRecord row{.id = ctx.msg_id,
                               .source = ctx.from,
                               .destination = ctx.to,
                               .content = message.content,
                               .title = message.title,
                               .timestamp = 0,
                               .identity_id = ctx.identity_id};
  if (attachment && attachment->kind == AttachmentKind::File) {
    row.attachment_name = attachment->filename;
    row.attachment_stored_name = attachment->stored_name;
  } else if (attachment) {
    row.image_name = attachment->filename;
    row.image_stored_name = attachment->stored_name;
  }
  if (reply) {
    row.reply_to_id = utf8_prefix(reply->target, 128);
    row.reply_to_preview = utf8_prefix(reply->preview, 200);
  }
  return row;
}

// Runs on the blocking pool, as its database calls block. The timestamp is set in the row itself,
// so the stored message and the event emitted later carry the same value. The row is returned even
// when storing failed, because stored_or_logged needs its id for the log.
KeptInbound keep_inbound_row(db::DbPool& pool, db::InboundMessageRecord row, double now) {
  row.timestamp = db::get_last_message_time(pool, row.source, row.identity_id, now);
  auto stored = db::store_inbound_message(pool, row);
  std::string name;
  std::vector<nlohmann::json> reactions;
  // These steps depend on a stored row: after a failure the conversation is not unhidden and no
  // waiting reactions are taken for a message that does not exist.
  if (stored) {
    db::unhide_conversation(pool, row.source, row.identity_id);
    name = resolve_display_name(pool, row.source, row.identity_id);
    reactions = db::take_waiting_reactions(pool, row);
  }
  return KeptInbound{StoredInbound{std::move(row), std::move(name), std::move(reactions)}, std::move(stored)};
}

std::optional<StoredInbound> stored_or_logged(KeptInbound kept) {
  if (!kept.result) {
    BASE_LOG(error, kRuntimeLogTarget, "failed to store inbound message", {"msg_id", kept.stored.row.id},
             {"error", kept.result.error()});
    return std::nullopt;
  }
  return std::move(kept.stored);
}

asio::awaitable<std::optional<StoredInbound>> store_inbound_message_row(
    std::shared_ptr<RuntimeState> state, InboundContext ctx, lxmf::LxmfMessage message,
    std::optional<InboundReply> reply, std::optional<PendingAttachment> pending) {
  std::optional<InboundAttachment> attachment;
  // Finished before the row is built, since the row needs the stored name. A failed write does not
  // stop the message from being kept.
  if (pending) attachment = co_await write_attachment(state, std::move(*pending));
  auto pool = state->db;
  const double now = state->clock->now_timestamp();
  // One hand-off to the pool for the whole keep: each costs more than these statements.
  auto keep = [pool, row = inbound_message_record(ctx, message, reply, attachment), now]() mutable {
    return keep_inbound_row(*pool, std::move(row), now);
  };
  auto kept = co_await db::run_db_task(state->blocking, std::move(keep));
  // A task that ended without a result throws, whereas a store the database refused is logged and
  // comes back as nullopt.
  if (!kept) throw std::runtime_error("db task panicked");
  co_return stored_or_logged(std::move(*kept));
}

asio::awaitable<void> announce_inbound_message(std::shared_ptr<RuntimeState> state, InboundContext ctx,
                                               StoredInbound stored) {
  // Both references point into the by-value parameter, which lives in the coroutine's frame.
  // Moving the reactions out further down leaves them intact.
  const db::InboundMessageRecord& row = stored.row;
  const std::string& name = stored.sender_name;
  const bool has_attachment = !row.attachment_stored_name.empty() || !row.image_stored_name.empty();
  // Limits only the desktop notification: the events below are emitted whether or not the app is
  // in the foreground.
  if (!state->app_foreground->load() && state->notifications_enabled.load()) {
    state->notifier->show(inbound_notification(ctx.from, name, row.content, has_attachment));
  }

  nlohmann::json payload = {{"id", row.id},
                            {"source", row.source},
                            {"source_display_name", name},
                            {"destination", row.destination},
                            {"content", row.content},
                            {"title", row.title},
                            {"timestamp", finite_or_null(row.timestamp)},
                            {"state", "received"},
                            {"direction", "inbound"},
                            {"reply_to_id", row.reply_to_id},
                            {"reply_to_preview", row.reply_to_preview}};
  // The stored name decides, not the file: an attachment whose write failed still has one and is
  // therefore listed. An image is a single object, while a file goes into a list of one.
  if (!row.image_stored_name.empty()) {
    payload["image"] = {{"stored_name", row.image_stored_name}, {"filename", row.image_name}};
  } else if (!row.attachment_stored_name.empty()) {
    payload["attachments"] = nlohmann::json::array(
        {{{"filename", row.attachment_name}, {"stored_name", row.attachment_stored_name}}});
  }
  // Goes out before reaction_update, whose message_id refers to the message introduced here.
  state->emitter->emit("lxmf_message", std::move(payload));
  // Reactions that came before the message show on it now.
  if (!stored.reactions.empty()) {
    state->emitter->emit("reaction_update",
                         nlohmann::json{{"message_id", row.id}, {"reactions", std::move(stored.reactions)}});
  }

  schedule_conversations_update(state);

  // Contacts and the unread total on one connection, in one hand-off.
  struct Totals {
    std::vector<nlohmann::json> contacts;
    int64_t unread = 0;
  };
  auto pool = state->db;
  // Taken before the count is read and handed back with the result. Taken after the query, it
  // would no longer tell when this refresh began relative to others that overlap it.
  const uint64_t unread_ticket = state->unread_report.begin();
  auto totals_work = [pool, id = ctx.identity_id]() -> std::optional<Totals> {
    auto conn = pool->get();
    if (!conn) return std::nullopt;
    return Totals{db::get_contacts_conn(**conn, id), db::unread_total_conn(**conn, id)};
  };
  auto totals = co_await db::run_db_task(state->blocking, std::move(totals_work));
  // Two failures meet here: the outer one is a pool task without a result, the inner one a
  // connection that could not be had. The message has already been announced, so only the refresh
  // of contacts and unread total is lost.
  if (!totals || !*totals) {
    BASE_LOG(error, kRuntimeLogTarget, "contacts and unread-total refresh after inbound message failed");
    co_return;
  }
  state->emitter->emit("contacts_update", contacts_update_payload((*totals)->contacts));
  state->unread_report.publish(unread_ticket, [&] {
    state->emitter->emit("unread_total", nlohmann::json{{"count", (*totals)->unread}});
  });
}

asio::awaitable<ReactionRoad> apply_reaction_road(std::shared_ptr<RuntimeState> state, InboundContext ctx,
                                                  InboundReaction reaction, bool sender_verified) {
  const std::string target = utf8_prefix(reaction.target, 128);
  const std::string emoji = utf8_prefix(reaction.emoji, 16);
  // Checked after the cut, so only the part that would be stored is judged; a refused character
  // beyond the first 16 does not matter.
  for (char32_t c : utf8_code_points(emoji)) {
    if (refused_emoji_character(c)) co_return ReactionRoad::Dropped;
  }
  if (target.empty()) co_return ReactionRoad::Dropped;
  // Only the exact word "remove" removes; anything else, "Remove" or an empty string included,
  // counts as "add".
  const std::string action = reaction.action == "remove" ? "remove" : "add";
  auto pool = state->db;
  // Recorded as handled with the change, so the same message served again changes nothing; one
  // refused records nothing (served again, it is refused again), and one not kept neither, so
  // that its sender's next try may find room. Only a sender whose signature was checked may have
  // a reaction wait for its message: anyone could name another.
  auto apply = [pool, target, from = ctx.from, emoji, action, id = ctx.identity_id, msg_id = ctx.msg_id,
                now = state->clock->now_timestamp(), sent_at = ctx.message_time, sender_verified] {
    auto after = db::apply_inbound_reaction(*pool, target, from, emoji, action, id, sender_verified);
    const bool changed =
        after.fate == db::InboundReactionFate::Applied || after.fate == db::InboundReactionFate::Waiting;
    // A message without an id cannot be recorded as handled, so its reaction is applied without
    // that record.
    if (!msg_id.empty() && changed) {
      db::record_handled_message(*pool, msg_id, id, now, sent_at);
    }
    return after;
  };
  auto applied = co_await db::run_db_task(state->blocking, std::move(apply));
  const db::InboundReactionFate fate = applied ? applied->fate : db::InboundReactionFate::Applied;
  // Only Applied goes on to emit reaction_update. A waiting reaction has no message to show on
  // yet; keep_inbound_row collects it once that message is stored, and announce_inbound_message
  // then emits it.
  switch (fate) {
    case db::InboundReactionFate::Refused:
      BASE_LOG(debug, kRuntimeLogTarget, "inbound reaction names no message of its sender's conversation — dropped",
               {"from", ctx.from});
      co_return ReactionRoad::Dropped;
    case db::InboundReactionFate::NotKept:
      BASE_LOG(info, kRuntimeLogTarget, "inbound reaction to a message not received yet — not kept",
               {"from", ctx.from}, {"msg_id", ctx.msg_id});
      co_return ReactionRoad::NotKept;
    case db::InboundReactionFate::Waiting:
      BASE_LOG(debug, kRuntimeLogTarget, "inbound reaction waits for its message", {"from", ctx.from});
      co_return ReactionRoad::Waiting;
    case db::InboundReactionFate::Applied:
      break;
  }
  nlohmann::json list = nlohmann::json::array();
  if (applied) {
    for (auto& r : applied->reactions) list.push_back(std::move(r));
  }
  // Carries the shortened target, the same value the database was given, rather than the raw one
  // from the message.
  state->emitter->emit("reaction_update", nlohmann::json{{"message_id", target}, {"reactions", std::move(list)}});
  co_return ReactionRoad::Applied;
}

}  // namespace corvanta::runtime
