#pragma once
// The game commands' two operations on stored sessions: push them to the interface, and
// write one session row from the commands' view of it.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-db/app_sessions.hpp"
#include "corvanta-db/connection/pool.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

inline constexpr std::string_view kGameTraceTarget = "ttt_trace";

// The identity's sessions with one contact (when one is given) and with all.
struct GameSessionLists {
  std::optional<std::string> contact_hash;
  std::vector<nlohmann::json> contact;
  std::vector<nlohmann::json> all;
};

// Blocking: for a job that has more to do on the database.
GameSessionLists read_game_session_lists(db::DbPool& pool, const std::string& identity_id,
                                         std::optional<std::string> contact_hash);
// "active_games" for the contact when there is one, then "all_game_sessions".
void emit_game_session_lists(runtime::RuntimeState& state, GameSessionLists lists);

// "active_games" for `contact_hash` when given, then "all_game_sessions" of the identity.
asio::awaitable<void> emit_all_game_sessions(std::shared_ptr<runtime::RuntimeState> state, std::string identity_id,
                                             std::optional<std::string> contact_hash);

// The row save_app_session writes; nothing for an empty session id, refused with a warning.
std::optional<db::AppSessionRow> app_session_row(const runtime::RuntimeState& state, std::string session_id,
                                                 std::string identity_id, std::string app_id,
                                                 std::string contact_hash, nlohmann::json::object_t fields,
                                                 std::optional<std::string> delivery_state);

// Writes the session row (whole); an empty session id is refused with a warning. Failures of
// the write are not reported.
asio::awaitable<void> save_app_session(std::shared_ptr<runtime::RuntimeState> state, std::string session_id,
                                       std::string identity_id, std::string app_id, std::string contact_hash,
                                       nlohmann::json::object_t fields, std::optional<std::string> delivery_state);

}  // namespace corvanta::commands
