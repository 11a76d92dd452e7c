#pragma once
// The message store: one row per LXMF message sent or received, filed under the local
// identity that owns it, and the delivery states of outbound rows.
//
//   auto saved = save_message(pool, {.id = id, .source = me, .destination = peer, ...});
//   if (!saved) report_not_stored(saved.error());

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta-db/connection/pool.hpp"

namespace corvanta::db {

// The outbound states after which a row never changes state again, as an SQL list.
inline constexpr std::string_view kTerminalStatesSql = "('delivered', 'propagated', 'failed', 'cancelled', 'rejected')";

// The columns save_message writes; every text is stored as given, an empty one as empty text.
struct NewMessage {
  std::string_view id;
  std::string_view source;
  std::string_view destination;
  std::string_view content;
  std::string_view title;
  double timestamp = 0.0;
  std::string_view state;
  std::string_view direction;
  std::string_view identity_id;
  std::string_view attachment_name;
  std::string_view attachment_stored_name;
  std::string_view image_name;
  std::string_view image_stored_name;
  std::string_view reply_to_id;
  std::string_view reply_to_preview;
  std::optional<std::string_view> delivery_method;  // NULL when absent
};

// Inserts the message, or only sets the state of the row already stored under (id,
// identity_id). The error is the pool's or SQLite's text: the message was not stored.
std::expected<void, std::string> save_message(DbPool& pool, const NewMessage& message);

// Moves an outbound row to `state` (with its round-trip time when given) unless it already
// holds a terminal state. True when the row moved; false for a terminal, inbound or missing row.
std::expected<bool, std::string> update_outbound_state(DbPool& pool, std::string_view id, std::string_view identity_id,
                                                       std::string_view state, std::optional<double> rtt_ms);

// The delivery method an outbound message was queued with; nothing for inbound rows,
// missing rows, NULL and any failure.
std::optional<std::string> get_delivery_method(DbPool& pool, std::string_view id, std::string_view identity_id);

// The timestamp to store a new message of the conversation with `peer` under: `timestamp`,
// or one millisecond after the conversation's latest message when that is not earlier.
double get_last_message_time(DbPool& pool, std::string_view peer, std::string_view identity_id, double timestamp);

}  // namespace corvanta::db
