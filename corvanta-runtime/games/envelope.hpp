#pragma once
// Recognising the game envelope inside an inbound LXMF message. A message without the game tag
// and one whose envelope is malformed both read as nothing: such a message is an ordinary one.
//
//   if (auto envelope = find_game_envelope(message)) co_await handle_game_envelope(...);

#include <optional>

#include "corvanta-runtime/game_app.hpp"
#include "lxmf-core/message.hpp"

namespace corvanta::runtime {

// The envelope of fields 0xFB and 0xFD when both are well formed.
std::optional<GameEnvelope> find_game_envelope(const lxmf::LxmfMessage& message);

}  // namespace corvanta::runtime
