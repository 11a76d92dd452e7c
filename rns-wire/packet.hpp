#pragma once
// The Reticulum packet header (flags, hops, addresses, context byte), the packet hash
// that survives hop counting and transport wrapping, and the link id of a link request.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace rns::wire {

using base::ByteSpan;
using base::ByteVec;
using base::Hash16;
using base::Hash32;

inline constexpr size_t kHeader1Size = 19;
inline constexpr size_t kHeader2Size = 35;

enum class HeaderType : uint8_t { Header1 = 0, Header2 = 1 };
enum class TransportType : uint8_t { BROADCAST = 0, TRANSPORT = 1 };
enum class DestinationType : uint8_t { SINGLE = 0, GROUP = 1, PLAIN = 2, LINK = 3 };
enum class PacketType : uint8_t { DATA = 0, ANNOUNCE = 1, LINKREQUEST = 2, PROOF = 3 };

// The context byte. Every byte is a valid value: the 21 named ones below, and any other
// byte is Unknown and kept as it is (see is_unknown_context).
enum class PacketContext : uint8_t {
  None = 0x00,
  Resource = 0x01,
  ResourceAdv = 0x02,
  ResourceReq = 0x03,
  ResourceHmu = 0x04,
  ResourcePrf = 0x05,
  ResourceIcl = 0x06,
  ResourceRcl = 0x07,
  CacheRequest = 0x08,
  Request = 0x09,
  Response = 0x0A,
  PathResponse = 0x0B,
  Command = 0x0C,
  CommandStatus = 0x0D,
  Channel = 0x0E,
  Keepalive = 0xFA,
  LinkIdentify = 0xFB,
  LinkClose = 0xFC,
  LinkProof = 0xFD,
  Lrrtt = 0xFE,
  Lrproof = 0xFF,
};

// The context for a wire byte (named, or Unknown holding the byte).
constexpr PacketContext context_from_byte(uint8_t byte) { return static_cast<PacketContext>(byte); }
// The wire byte of a context.
constexpr uint8_t context_byte(PacketContext context) { return static_cast<uint8_t>(context); }
// True for a byte outside the 21 named contexts.
constexpr bool is_unknown_context(PacketContext context) {
  uint8_t byte = context_byte(context);
  return byte > 0x0E && byte < 0xFA;
}
// "Keepalive", "LinkProof", ...; "Unknown(249)" for an unnamed byte.
std::string debug_name(PacketContext context);
// "DATA", "ANNOUNCE", "LINKREQUEST" or "PROOF".
std::string_view debug_name(PacketType type);

struct PacketHeader {
  HeaderType header_type = HeaderType::Header1;
  bool context_flag = false;
  TransportType transport_type = TransportType::BROADCAST;
  DestinationType destination_type = DestinationType::SINGLE;
  PacketType packet_type = PacketType::DATA;
  std::optional<Hash16> transport_id;  // present exactly for parsed Header2 headers
  PacketContext context = PacketContext::None;
  uint8_t hops = 0;
  Hash16 dest_hash{};

  friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

struct WireError {
  enum class Kind { TooShort };
  Kind kind = Kind::TooShort;
  size_t length = 0;   // length of the raw packet
  size_t minimum = 0;  // 19 for Header1, 35 for Header2

  std::string message() const;
  friend bool operator==(const WireError&, const WireError&) = default;
};

struct ParsedHeader {
  PacketHeader header;
  size_t header_len = 0;  // 19 or 35: where the payload starts
};

// The 19- or 35-byte header; the layout follows the presence of transport_id. Never sets bit 7.
ByteVec pack_packet_header(const PacketHeader& header);
// pack_packet_header appended to `out`.
void append_packet_header(const PacketHeader& header, ByteVec& out);
// The length pack_packet_header gives `header`: 19, or 35 with a transport_id.
inline size_t packed_header_size(const PacketHeader& header) {
  return header.transport_id ? kHeader2Size : kHeader1Size;
}
// pack_packet_header written to `out`, which holds packed_header_size bytes; returns that size.
size_t write_packet_header(const PacketHeader& header, uint8_t* out);
// Parses the header at the front of `raw`; bit 7 (the access-code flag) is ignored.
std::expected<ParsedHeader, WireError> parse_packet_header(ByteSpan raw);

// SHA-256 of the hashable part, streamed without building it. `raw` is a whole packet
// whose header has parsed with `header_type`.
Hash32 packet_hash(ByteSpan raw, HeaderType header_type);
// The bytes packet_hash covers: the flags byte masked to destination and packet type,
// then the packet from the destination hash on.
ByteVec hashable_part(ByteSpan raw, HeaderType header_type);
// Truncated hash of the first 82 bytes of the hashable part of a link request.
Hash16 link_id_from_packet(ByteSpan raw, HeaderType header_type);

}  // namespace rns::wire
