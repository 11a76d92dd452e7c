#pragma once
// Storing a peer's game action the game accepted: the action in its session's numbered log,
// the session row (created, replaced or touched; this side's own delivery state kept), the
// message's id as handled, and the one session the interface is sent afterwards. A new
// session makes room under its sender's budget of challenges that never became a game and under
// its contact's cap of sessions not under way. Blocking: run it on the blocking pool.
//
//   auto update = update_app_session_on_inbound(pool, {.session_id = sid, ...});

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-db/connection/pool.hpp"

namespace corvanta::runtime {

struct InboundGameAction {
  std::string session_id;   // not empty
  std::string identity_id;  // owner of the session rows
  std::string app_id;
  std::string command;
  std::string sender;  // also the session's contact
  nlohmann::json payload;
  double timestamp = 0;  // the action's own time
  // The game's session object; absent when the game gave none.
  std::optional<nlohmann::json::object_t> session;
  double now = 0;  // wall-clock seconds for the session's own times
  std::string message_id;  // the LXMF message's; recorded as handled when not empty
  std::string message_identity_id;  // whose received messages the id is kept with
  // False when the sender's key was unknown, so its signature could not be checked and the
  // sender may be anyone: its challenges then share one budget with every such sender's.
  bool sender_key_known = true;
  // Whether a contact's key is known now; asked for the shared budget only. Absent: no key is.
  std::function<bool(const std::string&)> key_known;
};

// Challenges one sender made that never became a game (unanswered, declined or expired); a
// newer one removes the oldest.
inline constexpr size_t kPendingChallengesPerSender = 8;
// The same, shared by every sender whose key is unknown.
inline constexpr size_t kUnknownKeyChallenges = 8;
// Sessions not under way (pending, declined, completed, expired) kept per contact.
inline constexpr size_t kEndedSessionsPerContact = 32;

// A session removed to make room.
struct EvictedSession {
  std::string session_id;
  std::string app_id;
  friend bool operator==(const EvictedSession&, const EvictedSession&) = default;
};

struct InboundSessionUpdate {
  bool session_existed = false;
  std::optional<nlohmann::json> session;  // the stored record after the action
  std::vector<EvictedSession> evicted;
  // False for a challenge that had to make room, and for a challenger's action on its own
  // unanswered challenge once its budget is full: stored and shown, but not worth a desktop
  // notification each.
  bool notify = true;
};

// Every database failure reads as a missing row or an empty list; an action whose number is
// taken is logged and not stored, the session is still updated.
InboundSessionUpdate update_app_session_on_inbound(db::DbPool& pool, const InboundGameAction& action);

}  // namespace corvanta::runtime
