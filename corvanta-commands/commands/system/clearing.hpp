#pragma once
// Emptying parts of the user's data from the settings screen: messages (with their stored
// files), contacts with the blocked list, both at once, the announce history and the path
// table. None reports a failed step: it is logged and the next step follows.
//
//   auto names = clear_messages_job(pool, scope);   // blocking; "" clears every identity
//
// The scope of every job is the active identity's hash, or the empty text when none is
// active, which clears the rows of every identity.

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::db {
class DbPool;
}
namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

inline constexpr std::string_view kClearingLogTarget = "corvanta_commands::system::clearing";

// Blocking jobs. The message job returns the stored attachment and image names of the deleted
// rows (none when the rows were not deleted).
std::vector<std::string> clear_messages_job(db::DbPool& pool, const std::string& scope);
void clear_contacts_job(db::DbPool& pool, const std::string& scope);
void clear_blocked_job(db::DbPool& pool, const std::string& scope);
// Deletes the activity rows of peers that are no contact, not blocked, in no message and no
// identity's propagation node, of every identity; the count deleted, 0 on failure.
uint64_t prune_identity_activity_job(db::DbPool& pool);

// What the message clearing runs on the blocking pool: clear_messages_job, unless the caller
// of clearing_commands puts another in its place (a test's job that fails).
using ClearMessagesJob = std::function<std::vector<std::string>(db::DbPool&, const std::string&)>;

// Whether `text` can name an identity's folder: hexadecimal digits only, not empty.
bool is_identity_hash_text(std::string_view text);

// Where the stored files of the scope's messages lie: the identity's own folder (every
// identity's for the empty scope), then the shared folder of older layouts.
std::vector<std::filesystem::path> attachment_folders(const std::filesystem::path& app_dir, const std::string& scope);

// The active identity's hash, or "" when none is active.
asio::awaitable<std::string> clearing_scope(std::shared_ptr<runtime::RuntimeState> state);

// Runs the message job (a failure logs `panic_message` and reads as no names), then removes
// the stored files of the deleted rows.
asio::awaitable<void> clear_messages_and_files(std::shared_ptr<runtime::RuntimeState> state, std::string scope,
                                               std::string_view panic_message,
                                               ClearMessagesJob job = clear_messages_job);

// null
asio::awaitable<std::expected<nlohmann::json, AppError>> api_clear_messages(CommandContext context);
// null
asio::awaitable<std::expected<nlohmann::json, AppError>> api_clear_contacts(CommandContext context);
// null; messages, their files, contacts and the blocked list.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_reset_database(CommandContext context);
// {"peers_cleared", "recent_cleared"}, also emitted as "announces_cleared".
asio::awaitable<std::expected<nlohmann::json, AppError>> api_clear_announces(CommandContext context);
// {"cleared"}: the paths the transport held plus one per path dropped afterwards by name.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_clear_paths(CommandContext context);

// The five commands above; api_clear_messages and api_reset_database run `clear_messages`.
std::vector<CommandWrapper> clearing_commands(ClearMessagesJob clear_messages = clear_messages_job);

}  // namespace corvanta::commands
