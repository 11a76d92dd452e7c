#include "kibu/session/players.hpp"

namespace kibu {

std::optional<std::string> player_refusal(const GameSession& session, std::string_view command,
                                          std::string_view from, std::string_view my) {
  if (from.empty() || from == my) return "Sender is not this session's opponent";
  if (!session.contact_hash.empty() && from != session.contact_hash) return "Sender is not this session's opponent";
  // Only the side that sent the challenge is answered with an accept.
  if (command == "accept" && session.initiator != my) return "Only the challenged player accepts";
  return std::nullopt;
}

}  // namespace kibu
