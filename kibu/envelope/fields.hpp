#pragma once
// A game action inside an LXMF message: field 251 holds the marker string "kibu.v1", field 253
// the envelope as a nested map. Sending builds the two fields; receiving decides whether a
// message is a game message and whether its envelope is well formed.
//
//   auto fields = build_game_fields(envelope);       // field -> one encoded MessagePack value
//   auto found = extract_game_envelope(received);    // not a game, an envelope, or an error text

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "kibu/envelope/envelope.hpp"

namespace kibu {

inline constexpr uint8_t kFieldCustomType = 0xFB;
inline constexpr uint8_t kFieldCustomMeta = 0xFD;
inline constexpr std::string_view kGameMarker = "kibu.v1";

// Field number -> the encoding of one MessagePack value (a field written in place, not as bin).
using GameFields = std::map<uint8_t, base::ByteVec>;
// A received message's fields as values: a field that arrived as bin is a Binary value.
using FieldValues = std::map<uint8_t, Value>;

// Exactly two fields: 251 the marker, 253 the envelope map. The caller keeps its envelope.
GameFields build_game_fields(const GameEnvelope& envelope);

struct NotGameMessage {
  friend bool operator==(const NotGameMessage&, const NotGameMessage&) = default;
};
struct EnvelopeProblem {
  std::string text;
  friend bool operator==(const EnvelopeProblem&, const EnvelopeProblem&) = default;
};
using Extraction = std::variant<NotGameMessage, GameEnvelope, EnvelopeProblem>;

// The inbound rules, first failing one decides: marker, field 253 present and a text-keyed map,
// keys a, c, s, p, n present, `a` a string with a dot, a text `s` a session id (is_session_id_text),
// `n` 8 bytes of binary. Extra keys stay.
Extraction extract_game_envelope(const FieldValues& fields);

}  // namespace kibu
