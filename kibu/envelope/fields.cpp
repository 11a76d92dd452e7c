/*
 * Writes an envelope into the two custom message fields and checks received fields before handing
 * an envelope on. Building yields encoded bytes while extraction takes decoded values, so a
 * decoding step lies between the two. Extraction returns at the first failed rule, and its later
 * steps rely on the earlier ones having passed.
 */
#include "kibu/envelope/fields.hpp"

#include <array>
#include <utility>

namespace kibu {

GameFields build_game_fields(const GameEnvelope& envelope) {
  GameFields fields;
  base::RecordWriter marker;
  marker.text(kGameMarker);
  fields[kFieldCustomType] = marker.take();
  fields[kFieldCustomMeta] = encode_envelope(envelope);
  return fields;
}

Extraction extract_game_envelope(const FieldValues& fields) {
  auto marker = fields.find(kFieldCustomType);
  // An absent field and a field of another type both give null here, so they end alike as
  // NotGameMessage.
  const std::string* marker_text = marker == fields.end() ? nullptr : value_as_text(marker->second);
  // A marker that is not exactly the string (another version, capitals, bin) is no game.
  if (!marker_text || *marker_text != kGameMarker) return NotGameMessage{};

  auto meta = fields.find(kFieldCustomMeta);
  if (meta == fields.end()) return EnvelopeProblem{"FIELD_CUSTOM_META is missing"};
  auto envelope = value_to_string_map(meta->second);
  if (!envelope) return EnvelopeProblem{"FIELD_CUSTOM_META is not a map"};
  // The order decides which key is reported: with both `c` and `n` missing, the text names `c`.
  // Once this loop has passed, the at() calls below cannot throw.
  for (const char* key : {"a", "c", "s", "p", "n"}) {
    if (!envelope->contains(key)) return EnvelopeProblem{std::string("Missing envelope key: ") + key};
  }
  const std::string* app = value_as_text(envelope->at("a"));
  if (!app) return EnvelopeProblem{"KEY_APP is not a string"};
  if (app->find('.') == std::string::npos) return EnvelopeProblem{"Invalid app.version format: " + *app};
  // An id no command could name again (not UTF-8, control characters) makes no session.
  if (const std::string* sid = value_as_text(envelope->at("s")); sid && !is_session_id_text(*sid)) {
    return EnvelopeProblem{"KEY_SESSION is not a session id"};
  }
  const Value& nonce = envelope->at("n");
  const auto* bytes = nonce.get_if<Binary>();
  if (!bytes || bytes->bytes.size() != 8) return EnvelopeProblem{"KEY_NONCE must be 8-byte binary; got " + value_text(nonce)};
  return std::move(*envelope);
}

}  // namespace kibu
