#pragma once
// The two roads an accepted inbound message ends on: a reaction is applied and reported; any
// other message is stored (with its attachment written first) and then shown: a desktop
// notification while the window is in the background, "lxmf_message", the conversation list,
// "contacts_update" and "unread_total".
//
//   if (co_await store_inbound_message_row(state, ctx, message, reply, attachment)) {
//     send_proof();
//     co_await announce_inbound_message(state, ctx, row);
//   }

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvanta-db/messages/inbound.hpp"
#include "corvanta-runtime/events.hpp"
#include "corvanta-runtime/inbound/fields.hpp"
#include "lxmf-core/message.hpp"

namespace corvanta::runtime {

struct RuntimeState;

// The texts every step of one message uses, lower-case hex.
struct InboundContext {
  std::string from;
  std::string to;
  std::string identity_id;
  std::string msg_id;
  double message_time = 0;  // the message's own signed time
};

// A row as written, with the sender's name as shown at that moment.
struct StoredInbound {
  db::InboundMessageRecord row;
  std::string sender_name;
  std::vector<nlohmann::json> reactions;  // those that waited for it, when any
};

// The row of a message as it will be written; its time is taken when it is written.
db::InboundMessageRecord inbound_message_record(const InboundContext& ctx, const lxmf::LxmfMessage& message,
                                                const std::optional<InboundReply>& reply,
                                                const std::optional<InboundAttachment>& attachment);

// What a keep did: the row with its time and the sender's name, and whether it was written.
struct KeptInbound {
  StoredInbound stored;
  std::expected<void, std::string> result;
};

// On a database worker: the row, timed after the conversation's latest, written; its conversation
// shown again and the sender's name read.
KeptInbound keep_inbound_row(db::DbPool& pool, db::InboundMessageRecord row, double now);

// The stored row, or nothing when the keep failed (logged).
std::optional<StoredInbound> stored_or_logged(KeptInbound kept);

// The row written, with the attachment the message's fields carry (find_inbound_attachment),
// or nothing when it was not stored (logged).
asio::awaitable<std::optional<StoredInbound>> store_inbound_message_row(
    std::shared_ptr<RuntimeState> state, InboundContext ctx, lxmf::LxmfMessage message,
    std::optional<InboundReply> reply, std::optional<PendingAttachment> pending);

// Notification and events of a stored row.
asio::awaitable<void> announce_inbound_message(std::shared_ptr<RuntimeState> state, InboundContext ctx,
                                               StoredInbound stored);

// What the reaction road did. One not kept (its message has not arrived and its sender has no
// room for more waiting) must not be proven: its sender then sees it fail.
enum class ReactionRoad { Applied, Waiting, Dropped, NotKept };
asio::awaitable<ReactionRoad> apply_reaction_road(std::shared_ptr<RuntimeState> state, InboundContext ctx,
                                                  InboundReaction reaction, bool sender_verified);

// The notification of a message from `from` named `name`.
DesktopNotification inbound_notification(std::string_view from, std::string_view name, std::string_view content,
                                         bool has_attachment);
// FNV-1a of `from`, folded into 1000..1000999.
uint32_t inbound_notification_id(std::string_view from);

}  // namespace corvanta::runtime
