/*
 * Turns header structs into wire bytes and back, and derives packet hashes and link ids from raw
 * bytes. Packing ends in write_packet_header, where the presence of transport_id picks the layout;
 * parsing picks it from bit 6 of the flags byte. Hashing parses nothing: masked_flags and
 * hashed_tail cut two slices out of the raw packet for the header type the caller passes, and
 * packet_hash, hashable_part and link_id_from_packet share that pair, so they agree on where the
 * hashed bytes start.
 */
#include "rns-wire/packet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "rns-crypto/crypto.hpp"
#include "rns-wire/packet_hash_count_testing.hpp"

namespace rns::wire {
namespace {

constexpr uint8_t kHashedFlagsMask = 0x0F;  // destination type and packet type
// Both offsets land on the destination hash: past flags and hops (2), or past those and a 16-byte
// transport id (18). The hop count at byte 1 is therefore left out of the hash.
constexpr size_t kHeader1HashOffset = 2;
constexpr size_t kHeader2HashOffset = 18;
// Masked flags (1) + destination hash (16) + context (1) + the two 32-byte public keys.
constexpr size_t kLinkIdHashedLength = 82;

// Indexed by (byte + 6) mod 256, which maps 0xFA-0xFF to 0-5 and 0x00-0x0E to 6-20.
constexpr std::array<std::string_view, 21> kContextNames = {
    "Keepalive",   "LinkIdentify",  "LinkClose",    "LinkProof",   "Lrrtt",       "Lrproof",
    "None",        "Resource",      "ResourceAdv",  "ResourceReq", "ResourceHmu", "ResourcePrf",
    "ResourceIcl", "ResourceRcl",   "CacheRequest", "Request",     "Response",    "PathResponse",
    "Command",     "CommandStatus", "Channel",
};

size_t hash_offset(HeaderType header_type) {
  return header_type == HeaderType::Header2 ? kHeader2HashOffset : kHeader1HashOffset;
}

// The slice of `raw` after the masked flags byte in the hashable part (empty when the
// packet ends at or before the destination hash).
ByteSpan hashed_tail(ByteSpan raw, HeaderType header_type) {
  size_t offset = hash_offset(header_type);
  return raw.size() > offset ? raw.subspan(offset) : ByteSpan();
}

// Empty only for an empty `raw`, which callers never pass.
ByteSpan masked_flags(ByteSpan raw, uint8_t& storage) {
  // The returned span points at `storage`, so the caller's byte must live until the hashing is
  // done.
  if (raw.empty()) return ByteSpan();
  storage = raw[0] & kHashedFlagsMask;
  return ByteSpan(&storage, 1);
}

}  // namespace

std::string debug_name(PacketContext context) {
  uint8_t byte = context_byte(context);
  if (is_unknown_context(context)) return fmt::format("Unknown({})", byte);
  // The cast wraps the int sum: 0xFA + 6 = 256 becomes 0, and 0x0E + 6 = 20 is the last entry.
  // Unknown bytes must be gone by here, as 0x0F would index 21, past the end.
  return std::string(kContextNames[static_cast<uint8_t>(byte + 6)]);
}

std::string_view debug_name(PacketType type) {
  switch (type) {
    case PacketType::DATA:
      return "DATA";
    case PacketType::ANNOUNCE:
      return "ANNOUNCE";
    case PacketType::LINKREQUEST:
      return "LINKREQUEST";
    case PacketType::PROOF:
      return "PROOF";
  }
  return "DATA";
}

std::string WireError::message() const {
  return fmt::format("raw packet too short: {} bytes (minimum {})", length, minimum);
}

ByteVec pack_packet_header(const PacketHeader& header) {
  ByteVec out;
  out.reserve(kHeader2Size);
  append_packet_header(header, out);
  return out;
}

void append_packet_header(const PacketHeader& header, ByteVec& out) {
  // Kept as an index because resize may move the buffer; the write pointer is taken only
  // afterwards.
  const size_t at = out.size();
  out.resize(at + packed_header_size(header));
  write_packet_header(header, out.data() + at);
}

size_t write_packet_header(const PacketHeader& header, uint8_t* out) {
  uint8_t* const start = out;
  *out++ = static_cast<uint8_t>(
      static_cast<uint8_t>(header.header_type) << 6 | static_cast<uint8_t>(header.context_flag) << 5 |
      static_cast<uint8_t>(header.transport_type) << 4 | static_cast<uint8_t>(header.destination_type) << 2 |
      static_cast<uint8_t>(header.packet_type));
  *out++ = header.hops;
  // Bit 6 above came from header_type but the length follows transport_id, so the two must agree
  // for the bytes to parse back to the same header.
  if (header.transport_id) out = std::copy(header.transport_id->begin(), header.transport_id->end(), out);
  out = std::copy(header.dest_hash.begin(), header.dest_hash.end(), out);
  *out++ = context_byte(header.context);
  return static_cast<size_t>(out - start);
}

std::expected<ParsedHeader, WireError> parse_packet_header(ByteSpan raw) {
  if (raw.size() < kHeader1Size) {
    return std::unexpected(WireError{WireError::Kind::TooShort, raw.size(), kHeader1Size});
  }
  uint8_t flags = raw[0];
  ParsedHeader parsed;
  PacketHeader& h = parsed.header;
  h.context_flag = (flags >> 5 & 1) != 0;
  h.transport_type = static_cast<TransportType>(flags >> 4 & 1);
  h.destination_type = static_cast<DestinationType>(flags >> 2 & 3);
  h.packet_type = static_cast<PacketType>(flags & 3);
  h.hops = raw[1];

  size_t dest_offset = 2;
  if ((flags >> 6 & 1) != 0) {
    // The larger minimum can apply only once bit 6 is known: 18 bytes fail above with minimum 19
    // whatever the flags, while 34 bytes with bit 6 set fail here with 35.
    if (raw.size() < kHeader2Size) {
      return std::unexpected(WireError{WireError::Kind::TooShort, raw.size(), kHeader2Size});
    }
    h.header_type = HeaderType::Header2;
    Hash16 transport_id;
    std::memcpy(transport_id.data(), raw.data() + 2, transport_id.size());
    h.transport_id = transport_id;
    dest_offset = 18;
    parsed.header_len = kHeader2Size;
  } else {
    h.header_type = HeaderType::Header1;
    parsed.header_len = kHeader1Size;
  }
  std::memcpy(h.dest_hash.data(), raw.data() + dest_offset, h.dest_hash.size());
  // Index 18 or 34, the last header byte, which the length checks above have covered.
  h.context = context_from_byte(raw[dest_offset + h.dest_hash.size()]);
  return parsed;
}

#ifdef CORVANTA_COUNT_PACKET_HASHES
namespace {
// Raised by packet_hash alone; link ids and hashable_part do not count.
std::atomic<uint64_t> hashes_computed{0};
}  // namespace

uint64_t packet_hashes_computed() { return hashes_computed.load(); }
#endif

Hash32 packet_hash(ByteSpan raw, HeaderType header_type) {
#ifdef CORVANTA_COUNT_PACKET_HASHES
  hashes_computed.fetch_add(1);
#endif
  uint8_t flags = 0;
  return crypto::full_hash_parts({masked_flags(raw, flags), hashed_tail(raw, header_type)});
}

ByteVec hashable_part(ByteSpan raw, HeaderType header_type) {
  uint8_t flags = 0;
  ByteSpan head = masked_flags(raw, flags);
  ByteSpan tail = hashed_tail(raw, header_type);
  ByteVec out(head.size() + tail.size());
  if (!head.empty()) out[0] = head[0];
  if (!tail.empty()) std::memcpy(out.data() + head.size(), tail.data(), tail.size());
  return out;
}

Hash16 link_id_from_packet(ByteSpan raw, HeaderType header_type) {
  uint8_t flags = 0;
  ByteSpan head = masked_flags(raw, flags);
  ByteSpan tail = hashed_tail(raw, header_type);
  // Link-MTU signalling bytes after the two keys stay outside the id.
  tail = tail.first(std::min(tail.size(), kLinkIdHashedLength - 1));
  // The tail holds at most 81 bytes (16 destination, 1 context, 64 keys), which with the flags
  // byte makes 82. A shorter tail is hashed whole.
  Hash32 full = crypto::full_hash_parts({head, tail});
  Hash16 out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

}  // namespace rns::wire
