#pragma once
// What the dashboard counts: the rows of three tables over every identity, and the active
// identity's unread inbound messages per sender with a preview of each sender's newest one.
// Neither command fails once it has the state: a failed query reads as zeros or no senders.
//
//   auto payload = unread_count_payload(db::get_unread_breakdown(pool, id), foreground, peers);

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-db/messages/conversations.hpp"

namespace corvanta::db {
class DbPool;
}

namespace corvanta::commands {

inline constexpr std::string_view kStatisticsLogTarget = "corvanta_commands::system::statistics";
inline constexpr size_t kUnreadPreviewChars = 120;

struct DatabaseStats {
  int64_t messages = 0;
  int64_t contacts = 0;
  int64_t connection_history = 0;
};

// The three counts; each is 0 when its statement fails, all are 0 without a connection. Blocking.
DatabaseStats database_stats(db::DbPool& pool);

// The first `chars` characters (Unicode scalar values) of `text`.
std::string first_characters(std::string_view text, size_t chars);

// {"ble_peer_count", "count", "foreground", "senders"} from the breakdown, in its order.
nlohmann::json unread_count_payload(std::span<const db::UnreadBreakdownEntry> entries, bool foreground,
                                    uint64_t ble_peer_count);

// {"connection_history", "contacts", "messages"}, or null when its job ended abnormally.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_database_stats(CommandContext context);
// The active identity's unread payload; without an active identity no query runs.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_unread_count(CommandContext context);

// api_database_stats, api_unread_count.
std::vector<CommandWrapper> statistics_commands();

}  // namespace corvanta::commands
