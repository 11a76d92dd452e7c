#pragma once
// The game commands' two operations on stored sessions: push them to the interface, and
// write one session row from the commands' view of it.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

inline constexpr std::string_view kGameTraceTarget = "ttt_trace";

// "active_games" for `contact_hash` when given, then "all_game_sessions" of the identity.
asio::awaitable<void> emit_all_game_sessions(std::shared_ptr<runtime::RuntimeState> state, std::string identity_id,
                                             std::optional<std::string> contact_hash);

// Writes the session row (whole); an empty session id is refused with a warning. Failures of
// the write are not reported.
asio::awaitable<void> save_app_session(std::shared_ptr<runtime::RuntimeState> state, std::string session_id,
                                       std::string identity_id, std::string app_id, std::string contact_hash,
                                       nlohmann::json::object_t fields, std::optional<std::string> delivery_state);

}  // namespace corvanta::commands
