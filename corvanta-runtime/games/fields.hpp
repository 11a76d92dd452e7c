#pragma once
// The game fields of a received LXMF message as the game protocol reads them: a field that
// arrived as a MessagePack value is that value, one that arrived as bin is binary.
//
//   auto found = kibu::extract_game_envelope(game_field_values(message));

#include "kibu/envelope/fields.hpp"
#include "lxmf-core/message.hpp"

namespace corvanta::runtime {

// Fields 251 and 253 when present; one whose bytes do not decode is left out.
kibu::FieldValues game_field_values(const lxmf::LxmfMessage& message);

}  // namespace corvanta::runtime
