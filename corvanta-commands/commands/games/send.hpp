#pragma once
// Playing one local game action: the game applies it, the envelope goes to the contact in an
// LXMF message, and the action is stored numbered with its envelope. A move the game refuses,
// or a message that cannot be queued, puts the game's session back as it was before the call.
//
//   auto result = co_await send_game_action(ctx, {.dest_hash = peer, .app_id = "ttt",
//                                                 .command = "move", .payload = json{{"i", 4}}});
//   // {"ok", "session_id", "command", "msg_id", "reason"}, also emitted as "game_action_result"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/shared/game_sessions.hpp"
#include "corvanta-db/app_sessions.hpp"
#include "kibu/envelope/fields.hpp"
#include "kibu/envelope/value.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

inline constexpr std::string_view kKibuTraceTarget = "kibu_trace";

struct SendGameActionArgs {
  std::string dest_hash;
  std::string app_id;
  std::string command;
  std::optional<std::string> session_id;
  std::optional<nlohmann::json> payload;
  std::optional<std::string> delivery_method;
  static constexpr auto kRecord =
      record<SendGameActionArgs>("SendGameActionArgs", field("dest_hash", &SendGameActionArgs::dest_hash),
                                 field("app_id", &SendGameActionArgs::app_id),
                                 field("command", &SendGameActionArgs::command),
                                 field("session_id", &SendGameActionArgs::session_id),
                                 field("payload", &SendGameActionArgs::payload),
                                 field("delivery_method", &SendGameActionArgs::delivery_method));
};

// {"ok", "session_id", "command", "msg_id", "reason"}; absent texts are null.
nlohmann::json game_action_result_payload(bool ok, std::string_view session_id, std::string_view command,
                                          std::optional<std::string> msg_id, std::optional<std::string> reason);

// Integers not below zero unsigned, negative ones signed, other numbers 64-bit floats, objects
// as maps in ascending key order.
kibu::Value json_to_msgpack_value(const nlohmann::json& json);

// The first 8 bytes of `text` for trace fields; "" when they would end inside a character.
std::string game_trace_label(std::string_view text);

// A game message queued in the LXMF router, and the sender text the manager used.
struct QueuedGameMessage {
  std::optional<std::string> msg_id;
  std::string sender;
};

// The game session whose action a message carries.
struct GameSendTracking {
  std::string session_id;
  std::string identity_id;
  std::string contact_hash;
  std::string app_id;
};

// Queues the message on the blocking pool, tracked for the session (held: see track_game_send)
// before the router has it, and wakes the LXMF tick; no id without a manager, for a
// destination that is not 16 bytes, or when the message cannot be built, signed or queued.
asio::awaitable<QueuedGameMessage> queue_game_message(std::shared_ptr<runtime::RuntimeState> state,
                                                      std::string destination, std::string text,
                                                      kibu::GameFields fields, uint8_t method,
                                                      GameSendTracking tracking);

// Tracks the message's delivery for the session. Its steps are held until
// runtime::release_game_send, so that the command's own write of the session covers none.
void track_game_send(runtime::RuntimeState& state, const std::string& msg_id, const GameSendTracking& tracking);

// The session row of the game's current view with the delivery state; nothing when the game
// is not registered.
std::optional<db::AppSessionRow> game_session_row(runtime::RuntimeState& state, const std::string& app_id,
                                                  const std::string& session_id, const std::string& identity_id,
                                                  const std::string& contact_hash, std::string delivery_state);
// Writes the row when there is one and reads the session back after it, in one job; nothing
// when the job fails.
asio::awaitable<std::optional<GameSessionUpdate>> store_game_session(std::shared_ptr<runtime::RuntimeState> state,
                                                                     std::optional<db::AppSessionRow> row,
                                                                     std::string identity_id, std::string session_id,
                                                                     std::string contact_hash);
// Emits `result` as "game_action_result" and answers it.
nlohmann::json emit_game_action_result(runtime::RuntimeState& state, nlohmann::json result);

asio::awaitable<std::expected<nlohmann::json, AppError>> send_game_action(CommandContext context,
                                                                          SendGameActionArgs args);

}  // namespace corvanta::commands
