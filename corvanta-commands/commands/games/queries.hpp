#pragma once
// What the interface reads of the games: the installed games, the active identity's stored
// sessions (all, or those with one contact), one session with its numbered actions, and the
// two changes it makes to the history (mark read, delete). None sends anything.
//
//   auto detail = co_await get_game_session_detail(ctx, "a1b2c3d4e5f60718");
//   // {"session": record or null, "actions": [...] in ascending action_num}

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "kibu/router/app.hpp"

namespace corvanta::db {
class DbPool;
}

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

// Longest session id or contact hash the game commands read, in characters.
inline constexpr size_t kGameIdChars = 128;

// {"app_id", "version", "display_name", "icon", "session_type", "max_players", "actions"}
nlohmann::json game_manifest_json(const kibu::AppManifest& manifest);

// The session's actions in ascending number; empty on any failure. Blocking.
std::vector<nlohmann::json> list_app_actions(db::DbPool& pool, std::string_view session_id,
                                             std::string_view identity_id);

// The game identity key: the active identity's LXMF delivery hash, or "" with none active.
asio::awaitable<std::string> game_identity_key(std::shared_ptr<runtime::RuntimeState> state);

asio::awaitable<std::expected<nlohmann::json, AppError>> get_available_games(CommandContext context);
asio::awaitable<std::expected<nlohmann::json, AppError>> get_all_game_sessions(CommandContext context);
asio::awaitable<std::expected<nlohmann::json, AppError>> get_active_games(CommandContext context, std::string hash);
asio::awaitable<std::expected<nlohmann::json, AppError>> get_game_session_detail(CommandContext context,
                                                                                 std::string session_id);
// Clears the unread count and sends "all_game_sessions"; null.
asio::awaitable<std::expected<nlohmann::json, AppError>> mark_game_read(CommandContext context, std::string session_id);
// Removes the session's rows of the active identity and sends "game_session_deleted".
asio::awaitable<std::expected<nlohmann::json, AppError>> delete_game_session(CommandContext context,
                                                                             std::string session_id);

}  // namespace corvanta::commands
