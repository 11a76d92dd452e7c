/*
 * Binds each game command name to its handler and, where the handler takes input, to the JSON key
 * and type that input is decoded from.
 */
#include "corvanta-commands/commands/games/game_commands.hpp"

#include <string>

#include "corvanta-commands/commands/games/queries.hpp"
#include "corvanta-commands/commands/games/resend.hpp"
#include "corvanta-commands/commands/games/send.hpp"

namespace corvanta::commands {

std::vector<CommandWrapper> game_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("get_available_games", get_available_games));
  out.push_back(task_command("get_all_game_sessions", get_all_game_sessions));
  // These keys belong to the calling convention: callers write "sessionId" although the handlers
  // name the parameter session_id.
  out.push_back(task_command("get_active_games", get_active_games, param<std::string>("hash")));
  out.push_back(task_command("get_game_session_detail", get_game_session_detail, param<std::string>("sessionId")));
  out.push_back(task_command("mark_game_read", mark_game_read, param<std::string>("sessionId")));
  out.push_back(task_command("delete_game_session", delete_game_session, param<std::string>("sessionId")));
  // Both sending commands take a whole record, so a call reads {"args": {...}}.
  out.push_back(task_command("send_game_action", send_game_action, param<SendGameActionArgs>("args")));
  out.push_back(
      task_command("resend_last_game_action", resend_last_game_action, param<ResendLastGameActionArgs>("args")));
  return out;
}

}  // namespace corvanta::commands
