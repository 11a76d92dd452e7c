#pragma once
// Storing a peer's game action: the action in its session's numbered log, then the session row
// (created, replaced whole or touched), and the session lists the interface is sent afterwards.
// Blocking: run it on the blocking pool.
//
//   auto update = update_app_session_on_inbound(pool, {.session_id = sid, ...});

#include <nlohmann/json.hpp>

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
};

struct InboundSessionUpdate {
  std::vector<nlohmann::json> contact_sessions;  // the identity's sessions with the sender
  bool session_existed = false;
  std::vector<nlohmann::json> all_sessions;
};

// Every database failure reads as a missing row or an empty list; an action whose number is
// taken is logged and not stored, the session is still updated.
InboundSessionUpdate update_app_session_on_inbound(db::DbPool& pool, const InboundGameAction& action);

}  // namespace corvanta::runtime
