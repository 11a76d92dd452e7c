/*
 * Turns stored bytes into a game envelope and back, leaving the MessagePack work to the value
 * functions and reporting their failures as InvalidEnvelope errors.
 */
#include "kibu/envelope/envelope.hpp"

#include <string>

namespace kibu {

std::expected<GameEnvelope, GameError> parse_envelope(base::ByteSpan bytes) {
  auto value = decode_value(bytes, base::kMaxRecordDepth);
  if (!value) return std::unexpected(GameError::invalid_envelope("msgpack decode error: " + value.error()));
  auto map = value_to_string_map(*value);
  if (!map) return std::unexpected(GameError::invalid_envelope("top-level value is not a map"));
  return std::move(*map);
}

bool is_session_id_text(std::string_view id) {
  if (id.size() > 128) return false;
  for (unsigned char c : id) {
    // Only bytes 0x21 to 0x7E pass, so "é" in UTF-8 already fails on its first byte, 0xC3.
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

base::ByteVec encode_envelope(const GameEnvelope& envelope) { return encode_value(encode_string_map(envelope)); }

}  // namespace kibu
