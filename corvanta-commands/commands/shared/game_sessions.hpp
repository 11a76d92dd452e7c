#pragma once
// The game commands' two operations on stored sessions: push the one that changed to the
// interface, and write one session row from the commands' view of it.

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

// One session after the commands changed it: its record, nothing when it is gone.
struct GameSessionUpdate {
  std::optional<std::string> contact_hash;
  std::string session_id;
  std::optional<nlohmann::json> session;
};

// Blocking: for a job that has more to do on the database.
GameSessionUpdate read_game_session_update(db::DbPool& pool, const std::string& identity_id,
                                           const std::string& session_id, std::optional<std::string> contact_hash);
// The changed session alone, so that what one action sends the page does not grow with the
// sessions stored: "active_games" {"hash", "games": [it]} for the contact when there is one,
// then "all_game_sessions" {"sessions": [it]}; "game_session_deleted" when it is gone.
void emit_game_session_update(runtime::RuntimeState& state, GameSessionUpdate update);

// Reads the session on the blocking pool and emits it as above.
asio::awaitable<void> emit_game_session(std::shared_ptr<runtime::RuntimeState> state, std::string identity_id,
                                        std::string session_id, std::optional<std::string> contact_hash);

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
