/*
 * Maps a status, a command and the terminal flag to the next status, then applies it to the
 * session together with the times. Expiry is a separate path driven by time alone. Both change
 * only the session passed in, so saving it is up to the caller.
 */
#include "kibu/session/transitions.hpp"

#include <optional>

namespace kibu {
namespace {

std::optional<std::string_view> next_status(std::string_view status, std::string_view command, bool terminal) {
  if (status == "pending") {
    if (command == "challenge") return "pending";
    if (command == "accept") return "active";
    if (command == "decline") return "declined";
    return std::nullopt;
  }
  if (status == "active") {
    if (command == "move" || command == "error" || command == "draw_offer") return terminal ? "completed" : "active";
    if (command == "resign" || command == "draw_accept") return "completed";
  }
  // An unlisted command on an active session ends here, and so does every command on a declined,
  // completed or expired one.
  return std::nullopt;
}

}  // namespace

std::expected<std::string, GameError> session_status_after(GameSession& session, std::string_view command,
                                                           bool terminal, double now) {
  auto next = next_status(session.status, command, terminal);
  if (!next) return std::unexpected(GameError::illegal_transition(std::string(command), session.status));
  session.status = std::string(*next);
  session.updated_at = now;
  session.last_action_at = now;
  return session.status;
}

bool expire_session(GameSession& session, const TimeToLive& ttl, double now) {
  double limit = 0;
  if (session.status == "active" || session.status == "pending") {
    auto it = ttl.find(session.status);
    limit = it != ttl.end() ? it->second : session.status == "active" ? kActiveDefaultTtl : kPendingDefaultTtl;
  } else {
    return false;
  }
  // The comparison is strict: a pending session last touched at 1000 survives at 91000 (1000 +
  // 86400 + 3600) and expires just after. A NaN time keeps the session.
  if (!(now > limit + session.last_action_at + kExpiryGraceSeconds)) return false;
  session.status = "expired";
  session.updated_at = now;
  return true;
}

}  // namespace kibu
