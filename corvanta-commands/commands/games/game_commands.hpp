#pragma once
// The game commands the interface calls: the queries, sending an action and resending the last.

#include <vector>

#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

// get_available_games, get_all_game_sessions, get_active_games, get_game_session_detail,
// mark_game_read, delete_game_session, send_game_action, resend_last_game_action.
std::vector<CommandWrapper> game_commands();

}  // namespace corvanta::commands
