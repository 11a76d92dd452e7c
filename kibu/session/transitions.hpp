#pragma once
// How a session moves from one status to the next, and when it runs out of time.

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "kibu/envelope/error.hpp"
#include "kibu/session/session.hpp"

namespace kibu {

// Seconds a session may rest in a status after its last action (plus an hour of grace).
using TimeToLive = std::map<std::string, double, std::less<>>;

inline constexpr double kActiveDefaultTtl = 604800;
inline constexpr double kPendingDefaultTtl = 86400;
inline constexpr double kExpiryGraceSeconds = 3600;

// The new status for `command` (exact text), applied with both action times set to `now`; a
// pair outside the table is IllegalTransition and changes nothing.
std::expected<std::string, GameError> session_status_after(GameSession& session, std::string_view command,
                                                           bool terminal, double now);
// Expires a pending or active session whose time-to-live (7 days active, 1 day pending unless
// `ttl` says otherwise) and an hour have passed since its last action; true when it did.
bool expire_session(GameSession& session, const TimeToLive& ttl, double now);

}  // namespace kibu
