#pragma once
// Who may act on a session: its two players only, and an accept only from the player the
// challenge went to.

#include <optional>
#include <string>
#include <string_view>

#include "kibu/session/session.hpp"

namespace kibu {

// Why `from` may not send `command` on this side's `session`; nothing when it may. The challenger
// side learns its opponent from the accept, so until then only an accept names it.
std::optional<std::string> player_refusal(const GameSession& session, std::string_view command,
                                          std::string_view from, std::string_view my);

}  // namespace kibu
