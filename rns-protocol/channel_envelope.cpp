/*
 * Converts envelopes to and from their wire bytes and puts channel errors into words.
 */
#include "rns-protocol/channel_envelope.hpp"

#include <fmt/format.h>

namespace rns::protocol {

std::string ChannelError::message() const {
  switch (kind) {
    case Kind::Closed:
      return "channel is closed";
    case Kind::NotReady:
      return "channel not ready to send";
    case Kind::MaxRetries:
      return "max retries exceeded";
    case Kind::InvalidEnvelope:
      return "invalid envelope";
    case Kind::UnknownMessageType:
      return fmt::format("unknown message type: 0x{:04X}", message_type);
    case Kind::InvalidMessageType:
      return fmt::format("invalid message type: 0x{:04X} (reserved for system use)", message_type);
  }
  // Reached only by a kind outside the listed values.
  return "channel error";
}

base::ByteVec pack_envelope(uint16_t message_type, uint16_t sequence, base::ByteSpan payload) {
  // A payload of 65539 bytes is recorded as 3, yet all of it is appended below.
  const auto length = static_cast<uint16_t>(payload.size() & 0xFFFF);
  base::ByteVec out;
  out.reserve(kEnvelopeHeaderSize + payload.size());
  for (const uint16_t field : {message_type, sequence, length}) {
    out.push_back(static_cast<uint8_t>(field >> 8));
    out.push_back(static_cast<uint8_t>(field & 0xFF));
  }
  base::append(out, payload);
  return out;
}

std::expected<EnvelopeView, ChannelError> parse_envelope(base::ByteSpan bytes) {
  // The header reads below go up to index 5 unchecked, so this test must come first. Exactly six
  // bytes pass and give an empty payload.
  if (bytes.size() < kEnvelopeHeaderSize) {
    return std::unexpected(ChannelError{ChannelError::Kind::InvalidEnvelope});
  }
  // The high byte comes first: 0x01 then 0x02 reads as 0x0102.
  const auto be16 = [&](size_t at) { return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]); };
  return EnvelopeView{be16(0), be16(2), be16(4), bytes.subspan(kEnvelopeHeaderSize)};
}

}  // namespace rns::protocol
