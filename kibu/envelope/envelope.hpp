#pragma once
// The game envelope: a text-keyed map with the application and version (`a`), the command
// (`c`), the session id (`s`), the payload map (`p`) and an 8-byte nonce (`n`); and its stored
// form, the MessagePack encoding of that map.
//
//   auto envelope = parse_envelope(stored);   // the resend path reads it back
//   if (!envelope) log(envelope.error().message());

#include <expected>
#include <string_view>

#include "base/bytes.hpp"
#include "kibu/envelope/error.hpp"
#include "kibu/envelope/value.hpp"

namespace kibu {

using GameEnvelope = TextMap;

// The first value of `bytes` (at most 1024 levels deep, trailing bytes ignored) as a text-keyed
// map; InvalidEnvelope otherwise. Keys are not examined.
std::expected<GameEnvelope, GameError> parse_envelope(base::ByteSpan bytes);
// A session id as the games make them: at most 128 printable ASCII characters, no space. The
// empty id passes here; the inbound road drops it on its own.
bool is_session_id_text(std::string_view id);
// The stored form.
base::ByteVec encode_envelope(const GameEnvelope& envelope);

}  // namespace kibu
