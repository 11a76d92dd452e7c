#pragma once
// What the inbound message path writes and reads: the duplicate check, the stored message, the
// un-hidden conversation, the sender's activity, reactions and the unread counts. Each is one
// blocking unit for run_db_task; none logs, and all but the store give a neutral result on
// failure.
//
//   auto work = [pool, id, me] { return inbound_message_exists(*pool, id, me); };
//   bool duplicate = (co_await run_db_task(blocking, std::move(work))).value_or(false);

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvanta-db/peers/activity.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/messages/handled.hpp"

namespace corvanta::db {

// An inbound message as it is stored (state "received", direction "inbound", no method).
struct InboundMessageRecord {
  std::string id;
  std::string source;
  std::string destination;
  std::string content;
  std::string title;
  double timestamp = 0.0;
  std::string identity_id;
  std::string attachment_name;
  std::string attachment_stored_name;
  std::string image_name;
  std::string image_stored_name;
  std::string reply_to_id;
  std::string reply_to_preview;
};

// True when a message with this id is stored for this identity; false on any failure.
bool inbound_message_exists(DbPool& pool, std::string_view message_id, std::string_view identity_id);
// Stores the message, or sets an existing row of that id back to "received"; the error is
// save_message's: nothing was stored.
std::expected<void, std::string> store_inbound_message(DbPool& pool, const InboundMessageRecord& message);
void unhide_conversation(DbPool& pool, std::string_view dest_hash, std::string_view identity_id);
// Marks the sender active now with the messaging service, then gives its peer rows.
std::vector<PeerRow> record_inbound_activity(DbPool& pool, std::string_view sender_hash, std::string_view identity_id,
                                             double now);
// What became of a reaction from a peer.
enum class InboundReactionFate {
  Applied,   // to a stored message of the sender's conversation
  Waiting,   // its message is not stored yet: kept for it (a removal removes a kept one)
  Refused,   // its message is of another conversation, or was deleted: nothing stored
  NotKept,   // its message is not stored and the sender may keep no more waiting: nothing stored
};
struct InboundReactionResult {
  InboundReactionFate fate = InboundReactionFate::Refused;
  std::vector<nlohmann::json> reactions;  // the message's reactions after, when applied
};
// Reactions one sender may have waiting for messages not stored yet, and for how long.
inline constexpr int64_t kWaitingReactionsPerSender = 16;
inline constexpr double kWaitingReactionSeconds = kHandledMessageKeepSeconds + kHandledClockSkewSeconds;

// Adds the reaction, or removes it for the action "remove" exactly. A reaction to a message not
// stored yet waits for it (when `may_wait`, within the sender's budget); one to a message of
// another conversation or to a deleted one is not stored.
InboundReactionResult apply_inbound_reaction(DbPool& pool, std::string_view message_id, std::string_view sender,
                                       std::string_view emoji, std::string_view action, std::string_view identity_id,
                                       bool may_wait = true);
// After `message` is stored: drops the reactions waiting for it that are not from its two ends,
// and gives its reactions (empty when none waited).
std::vector<nlohmann::json> take_waiting_reactions(DbPool& pool, const InboundMessageRecord& message);
// Unread inbound messages per sender.
std::unordered_map<std::string, int64_t> count_unread_by_source(DbPool& pool, std::string_view identity_id);

}  // namespace corvanta::db
