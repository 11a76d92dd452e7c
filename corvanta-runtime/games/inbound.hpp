#pragma once
// The game road of an inbound message: the envelope goes to its game, an action it accepts is
// stored with its session, the interface gets the changed session in "active_games" and
// "all_game_sessions" (as {"sessions": [...]}), a session removed to make room in
// "game_session_deleted", then "game_action_received"; the user a desktop notification while
// the sender is within its budget. An
// action the game or the stored session's contact refuses changes nothing stored and is only
// reported as not applied. A game message is never stored as a chat message.
//
//   if (decoded.game)
//     co_await handle_game_envelope(state, std::move(*decoded.game), from, own_delivery_hash, message.timestamp,
//                                   {msg_id, identity_id});
//
// `from` is the sender's LXMF delivery hash and `own_delivery_hash` this side's: the games
// compare one side's sender with the turns the other side filled with its own id, so both
// sides use the same kind of id.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corvanta-runtime/events.hpp"
#include "kibu/envelope/envelope.hpp"

namespace corvanta::runtime {

struct RuntimeState;

// 32-bit FNV-1a of the session id folded into 2000000..2999999.
uint32_t game_notification_id(std::string_view session_id);
// The notification of a game action from `name`; a session the action opened is a challenge.
DesktopNotification game_notification(std::string_view name, std::string_view session_id, std::string_view app_id,
                                       std::string_view command, bool challenge);
// Shows it unless the interface is in the foreground or notifications are off; the sender's
// name is looked up on the blocking pool.
asio::awaitable<void> notify_game_message(std::shared_ptr<RuntimeState> state, std::string from, std::string sid,
                                          std::string app_id, std::string command, bool challenge);

// The received message an applied action is recorded under, so that it is not applied again.
struct HandledMessage {
  std::string id;           // empty: nothing recorded
  std::string identity_id;  // the active identity whose messages these are
  bool sender_key_known = true;  // false: its signature could not be checked
};

asio::awaitable<void> handle_game_envelope(std::shared_ptr<RuntimeState> state, kibu::GameEnvelope envelope,
                                           std::string from, std::string own_delivery_hash, double timestamp,
                                           HandledMessage message);

}  // namespace corvanta::runtime
