#pragma once
// One conversation of the active identity: opening it (marks it read, returns its page),
// marking it read, hiding it and deleting it with the files its messages stored; and the two
// read-only views of the conversation list and of one thread.
//
//   for (auto& wrapper : conversation_commands()) check(dispatcher.add(std::move(wrapper)));
//
// Hashes the user types are folded to lower case (user_hash_text), the case every stored
// address has, so a typed address finds its conversation.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/commands/messaging/log_target.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-db/connection/pool.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

// How long api_conversation waits for its query.
inline constexpr std::chrono::seconds kConversationReadLimit{5};

// Removes the named files from `folder`. Empty names are skipped; a name that is not already a
// plain file name (one sanitize_file_name keeps unchanged) is skipped with the warning
// "skipping unsafe stored attachment path": its cleaned form could name another
// conversation's file. Failures to remove are ignored. Blocking.
void remove_stored_attachment_files(const std::filesystem::path& folder, std::span<const std::string> stored_names);

// The unread inbound messages of the identity over all conversations, on the caller's connection.
int64_t unread_total(db::Connection& conn, std::string_view identity_id);

// Marks the peer's inbound messages read; statement errors are dropped.
void mark_conversation_read(db::Connection& conn, std::string_view peer, std::string_view identity_id);

asio::awaitable<std::expected<nlohmann::json, AppError>> get_conversation(CommandContext context, std::string hash);
asio::awaitable<std::expected<nlohmann::json, AppError>> mark_read(CommandContext context, std::string hash);
asio::awaitable<std::expected<nlohmann::json, AppError>> hide_conversation(CommandContext context, std::string hash);
asio::awaitable<std::expected<nlohmann::json, AppError>> delete_conversation(CommandContext context, std::string hash);
asio::awaitable<std::expected<nlohmann::json, AppError>> api_lxmf_conversations(CommandContext context);
asio::awaitable<std::expected<nlohmann::json, AppError>> api_conversation(CommandContext context, std::string dest_hash);

// The wrappers of the conversation commands, the message search and the cancel of a send.
std::vector<CommandWrapper> conversation_commands();

}  // namespace corvanta::commands
