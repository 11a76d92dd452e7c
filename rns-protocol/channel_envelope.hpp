#pragma once
// The channel's wire unit: a 6-byte big-endian header (message type, sequence, payload length)
// and the payload. Also the channel's error values, shared by every channel step.

#include <cstdint>
#include <expected>
#include <string>

#include "base/bytes.hpp"

namespace rns::protocol {

inline constexpr size_t kEnvelopeHeaderSize = 6;

struct ChannelError {
  enum class Kind : uint16_t {
    Closed = 0,
    NotReady = 1,
    MaxRetries = 2,
    InvalidEnvelope = 3,
    UnknownMessageType = 4,
    InvalidMessageType = 5,
  };
  Kind kind;
  uint16_t message_type = 0;  // UnknownMessageType and InvalidMessageType only

  // The 16-bit tag of the kind.
  uint16_t tag() const { return static_cast<uint16_t>(kind); }
  // "channel is closed", "channel not ready to send", ... as the kind says.
  std::string message() const;
  friend bool operator==(const ChannelError&, const ChannelError&) = default;
};

// A parsed envelope; the payload points into the parsed bytes.
struct EnvelopeView {
  uint16_t message_type = 0;
  uint16_t sequence = 0;
  uint16_t length_field = 0;  // as sent; receivers do not check it
  base::ByteSpan payload;
};

// The envelope bytes; the length field holds the low 16 bits of the payload's length.
base::ByteVec pack_envelope(uint16_t message_type, uint16_t sequence, base::ByteSpan payload);

// Reads the header; everything after byte 6 is the payload. Fewer than 6 bytes: InvalidEnvelope.
std::expected<EnvelopeView, ChannelError> parse_envelope(base::ByteSpan bytes);

}  // namespace rns::protocol
