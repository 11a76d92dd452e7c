#pragma once
// The interface every game application implements, and the records that cross it.
//
// Other parts of the system name some operations differently: checkpoint = snapshot_session,
// snapshot = session_metadata (the whole session object, written as the stored session row),
// rollback = restore_session, GameAppManifest = AppManifest.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kibu/envelope/value.hpp"
#include "kibu/session/session.hpp"

namespace kibu {

using JsonMap = nlohmann::json::object_t;

struct AppManifest {
  std::string app_id;
  std::string display_name;
  std::string icon;
  std::string session_type;
  std::vector<std::string> actions;
  std::map<std::string, std::string> delivery;  // command -> "opportunistic" or "direct"
  std::map<std::string, double> ttl;            // status -> seconds
  uint32_t version = 1;
  uint32_t max_players = 2;
};

// What a received action did: the session to store, the notice for the interface, and what
// went wrong. Each part is optional.
struct AppOutcome {
  std::optional<JsonMap> session;
  std::optional<JsonMap> event;
  std::optional<JsonMap> error;
};

// A local action: the line for the user and the payload to send. A refusal is a text with an
// empty payload.
struct OutgoingOutcome {
  std::string text;
  TextMap payload;
};

struct ActionVerdict {
  bool accepted = true;
  std::string reason;  // why not, when refused
};

// `my` is the local identity id and `from` the sender's; both sides must use ids of the same
// kind, as one side's `from` is compared with turns the other filled with its own `my`.
class GameApp {
 public:
  virtual ~GameApp() = default;
  virtual std::string app_id() const = 0;
  virtual uint32_t app_version() const = 0;
  virtual AppManifest manifest() const = 0;
  virtual AppOutcome handle_incoming(std::string_view session_id, std::string_view command, const TextMap& payload,
                                     std::string_view from, std::string_view my) = 0;
  virtual OutgoingOutcome handle_outgoing(std::string_view session_id, std::string_view command,
                                          const TextMap& payload, std::string_view my) = 0;
  virtual ActionVerdict validate_action(std::string_view session_id, std::string_view command,
                                        const TextMap& payload, std::string_view sender) = 0;
  // The stored session's JSON object; empty when there is none.
  virtual JsonMap session_metadata(std::string_view session_id, std::string_view my) const = 0;
  virtual std::string describe_action(std::string_view command, const TextMap& payload) const = 0;
  virtual std::string delivery_method(std::string_view command) const = 0;
  virtual std::optional<GameSession> snapshot_session(std::string_view session_id, std::string_view my) const = 0;
  // Puts the snapshot back, or removes the session when there is none.
  virtual void restore_session(std::string_view session_id, std::string_view my,
                               std::optional<GameSession> snapshot) = 0;
};

}  // namespace kibu
