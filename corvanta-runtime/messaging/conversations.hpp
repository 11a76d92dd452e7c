#pragma once
// The conversation list: one entry per peer of the active identity, newest thread first, with
// a preview of the newest message, the unread count and a name. Built fresh on every call;
// after a change, schedule_conversations_update rebuilds it once per burst and emits it as
// "conversations_update".
//
//   auto list = co_await build_conversations_payload(state);   // on a strand
//   if (!list) return service_unavailable();
//   schedule_conversations_update(state);                     // after storing a message

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {

// How long a build waits for its database job.
inline constexpr std::chrono::seconds kConversationsBuildLimit{5};
// How long a scheduled refresh waits for further requests before it builds.
inline constexpr std::chrono::milliseconds kConversationsRefreshDelay{100};

// Destination hash -> announced display name.
using AnnouncedNames = std::unordered_map<std::string, std::string>;

// One record per conversation key, in the order the newest-first scan met the keys.
using ConversationRecords = std::vector<nlohmann::json>;

// The statement the list is read with (?1: the identity). It seeks through the conversation
// index (kConversationIndexScript), whose expression it repeats word for word.
extern const std::string_view kConversationListSql;

// The database side of a build, run on the blocking pool; the error is the text of a failure
// that leaves no list (no connection, the conversation query not preparable).
std::expected<ConversationRecords, std::string> load_conversation_records(const std::string& identity_id,
                                                                          const std::string& own_lxmf_address,
                                                                          const AnnouncedNames& names,
                                                                          db::DbPool& pool);

// The list as a JSON array ordered by "timestamp", largest first; nothing (logged) when the
// database job failed or did not finish within kConversationsBuildLimit. The job is left to
// finish on the blocking pool. Await it on a strand or on a loop run by one thread.
asio::awaitable<std::optional<nlohmann::json>> build_conversations_payload(std::shared_ptr<RuntimeState> state);

// Asks for a "conversations_update" rebuild and returns at once. Requests while a refresh
// waits join it; a request while one builds starts another. Call it on the task runtime.
void schedule_conversations_update(std::shared_ptr<RuntimeState> state);

}  // namespace corvanta::runtime
