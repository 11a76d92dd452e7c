#pragma once
// One game between a local identity and one contact, its JSON object (what the messenger
// stores as the session row) and the reverse, for sessions loaded back from that row.
//
//   auto session = new_session(sid, clock.now_timestamp());
//   store.put_session(session);
//   auto row = session_to_json(session);

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kibu {

struct GameSession {
  std::string session_id;
  std::string identity_id;  // the local identity; with session_id the store key
  std::string app_id;
  uint32_t app_version = 1;
  std::string contact_hash;  // empty on the challenger's side until the challenge is accepted
  std::string initiator;
  std::string status;  // "pending", "active", "declined", "completed" or "expired"
  nlohmann::json::object_t metadata;  // the game's own state keys
  int64_t unread = 0;
  double created_at = 0;
  double updated_at = 0;
  double last_action_at = 0;  // expiry counts from here

  friend bool operator==(const GameSession&, const GameSession&) = default;
};

// Status "pending", version 1, the three times `now`, everything else empty.
GameSession new_session(std::string session_id, double now);
// Exactly the twelve fields by name; a non-finite time is null.
nlohmann::json::object_t session_to_json(const GameSession& session);
// A stored object back; nothing when a text field is missing or not a text. Numbers that are
// missing or null read as 0 (times) and 1 (version).
std::optional<GameSession> session_from_json(const nlohmann::json& object);

}  // namespace kibu
