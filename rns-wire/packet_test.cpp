/*
 * Checks parsing, packing, context names, packet hashes and link ids against hand-built bytes and
 * random input. Parsing and packing are also run against each other, so a field that one of them
 * drops shows up as a changed byte. The streamed hashes are compared with a plain hash of
 * hashable_part, which ties the two ways of choosing the hashed bytes together. Each test builds
 * its own data, and none depends on another having run.
 */
#include "rns-wire/packet.hpp"

#include <gtest/gtest.h>

#include <random>

#include "rns-crypto/crypto.hpp"

namespace rns::wire {
namespace packet_test {

// Consecutive byte values from `first`, so a copy that starts at the wrong offset does not compare
// equal.
Hash16 filled16(uint8_t first) {
  Hash16 h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(first + i);
  return h;
}

// `front` padded with `fill` up to `total` bytes; a `total` below the length of `front` would cut
// it off, since resize also shrinks.
ByteVec packet(std::initializer_list<uint8_t> front, size_t total, uint8_t fill = 0x42) {
  ByteVec raw(front);
  raw.resize(total, fill);
  return raw;
}

TEST(ParsePacketHeader, ShortSlicesFailWithTheMinimumThatApplied) {
  struct Case {
    size_t length;
    uint8_t flags;
    size_t minimum;
  };
  // Bit 6 makes no difference below 19 bytes, because that minimum is tested before the flags are
  // read. From 19 to 34 bytes it raises the minimum to 35. 0x7F shows that the other flag bits do
  // not disturb this.
  const Case cases[] = {{0, 0x00, 19},  {1, 0x40, 19},  {18, 0x00, 19}, {18, 0x40, 19},
                        {19, 0x40, 35}, {27, 0x40, 35}, {34, 0x7F, 35}};
  for (const Case& c : cases) {
    ByteVec raw(c.length, 0);
    if (!raw.empty()) raw[0] = c.flags;
    auto parsed = parse_packet_header(raw);
    ASSERT_FALSE(parsed.has_value()) << c.length;
    EXPECT_EQ(parsed.error(), (WireError{WireError::Kind::TooShort, c.length, c.minimum})) << c.length;
  }
  EXPECT_EQ((WireError{WireError::Kind::TooShort, 18, 19}).message(),
            "raw packet too short: 18 bytes (minimum 19)");
}

TEST(ParsePacketHeader, Header1WithoutPayload) {
  ByteVec raw = {0x08, 0x03};  // PLAIN, DATA, three hops
  Hash16 dest = filled16(0xA0);
  raw.insert(raw.end(), dest.begin(), dest.end());
  raw.push_back(0x0B);
  ASSERT_EQ(raw.size(), 19u);

  auto parsed = parse_packet_header(raw);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->header_len, 19u);
  // Fields not set here keep their defaults, so the comparison also checks for Header1, BROADCAST,
  // a clear context flag and no transport id.
  PacketHeader expected;
  expected.destination_type = DestinationType::PLAIN;
  expected.hops = 3;
  expected.dest_hash = dest;
  expected.context = PacketContext::PathResponse;
  EXPECT_EQ(parsed->header, expected);
}

TEST(ParsePacketHeader, AllFlagsSetGiveHeader2AndIgnoreAccessCodeBit) {
  // With all bits set the two-bit fields both read 3, giving LINK and PROOF.
  ByteVec raw = {0xFF, 0x07};
  Hash16 transport = filled16(0x10), dest = filled16(0x80);
  raw.insert(raw.end(), transport.begin(), transport.end());
  raw.insert(raw.end(), dest.begin(), dest.end());
  raw.push_back(0xFE);
  raw.push_back(0x99);  // payload

  auto parsed = parse_packet_header(raw);
  ASSERT_TRUE(parsed.has_value());
  const PacketHeader& h = parsed->header;
  EXPECT_EQ(parsed->header_len, 35u);
  EXPECT_EQ(h.header_type, HeaderType::Header2);
  EXPECT_TRUE(h.context_flag);
  EXPECT_EQ(h.transport_type, TransportType::TRANSPORT);
  EXPECT_EQ(h.destination_type, DestinationType::LINK);
  EXPECT_EQ(h.packet_type, PacketType::PROOF);
  EXPECT_EQ(h.hops, 7);
  EXPECT_EQ(h.transport_id, transport);
  EXPECT_EQ(h.dest_hash, dest);
  EXPECT_EQ(h.context, PacketContext::Lrrtt);

  raw[0] = 0x7F;  // the same header without the access-code flag
  EXPECT_EQ(parse_packet_header(raw)->header, h);
}

TEST(PacketContext, EveryByteSurvivesParseAndPack) {
  for (int byte = 0; byte < 256; ++byte) {
    ByteVec raw = packet({0x00, 0x00}, 19);
    // In a 19-byte Header1 packet the context is the last byte, index 18.
    raw[18] = static_cast<uint8_t>(byte);
    auto parsed = parse_packet_header(raw);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(context_byte(parsed->header.context), byte);
    EXPECT_EQ(pack_packet_header(parsed->header), raw);
    // Written out separately from is_unknown_context: 15 low values and 6 high ones make the 21
    // named bytes.
    bool named = byte <= 0x0E || byte >= 0xFA;
    EXPECT_EQ(is_unknown_context(parsed->header.context), !named) << byte;
  }
}

TEST(PacketContext, NamesOfNamedAndUnknownBytes) {
  struct Case {
    uint8_t byte;
    const char* name;
  };
  // The cases include both sides of each edge of the named ranges: 0x0E and 0x0F, 0xF9 and 0xFA.
  const Case cases[] = {{0x00, "None"},        {0x02, "ResourceAdv"},  {0x0E, "Channel"},
                        {0x0F, "Unknown(15)"}, {0xF9, "Unknown(249)"}, {0xFA, "Keepalive"},
                        {0xFD, "LinkProof"},   {0xFF, "Lrproof"},      {0x0C, "Command"},
                        {0x80, "Unknown(128)"}};
  for (const Case& c : cases) EXPECT_EQ(debug_name(context_from_byte(c.byte)), c.name);
  EXPECT_EQ(context_from_byte(0xFA), PacketContext::Keepalive);
  EXPECT_EQ(context_from_byte(0x0E), PacketContext::Channel);
}

TEST(PackPacketHeader, LayoutFollowsTransportId) {
  PacketHeader h;
  h.context_flag = true;
  h.destination_type = DestinationType::GROUP;
  h.packet_type = PacketType::ANNOUNCE;
  h.hops = 9;
  h.dest_hash = filled16(0x30);
  h.context = PacketContext::Request;

  ByteVec one = pack_packet_header(h);
  // 0x25 is the context flag (0x20), GROUP (1 << 2 = 0x04) and ANNOUNCE (0x01).
  ByteVec expected1 = {0x25, 9};
  expected1.insert(expected1.end(), h.dest_hash.begin(), h.dest_hash.end());
  expected1.push_back(0x09);
  EXPECT_EQ(one, expected1);
  EXPECT_GE(one.capacity(), kHeader2Size);  // one allocation serves both layouts

  // header_type and transport_id are set together, since one gives bit 6 and the other the length.
  h.header_type = HeaderType::Header2;
  h.transport_type = TransportType::TRANSPORT;
  h.transport_id = filled16(0xC0);
  ByteVec two = pack_packet_header(h);
  // 0x75 is the earlier 0x25 plus Header2 (0x40) and TRANSPORT (0x10).
  ByteVec expected2 = {0x75, 9};
  expected2.insert(expected2.end(), h.transport_id->begin(), h.transport_id->end());
  expected2.insert(expected2.end(), h.dest_hash.begin(), h.dest_hash.end());
  expected2.push_back(0x09);
  EXPECT_EQ(two, expected2);
}

TEST(ParsePacketHeader, RandomInputsRoundTripExceptAccessCodeBit) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  size_t parsed_count = 0;
  for (int round = 0; round < 20000; ++round) {
    // Most lengths stay below 80 so that many fall near the limits of 19 and 35; one round in 50
    // may reach 599 bytes.
    ByteVec raw(round % 50 == 0 ? rng() % 600 : rng() % 80);
    for (auto& b : raw) b = static_cast<uint8_t>(rng());
    // Exact-size buffers so that any read past the end trips the address sanitizer.
    auto parsed = parse_packet_header(raw);
    if (!parsed) {
      size_t minimum = raw.size() < kHeader1Size ? kHeader1Size : kHeader2Size;
      ASSERT_EQ(parsed.error(), (WireError{WireError::Kind::TooShort, raw.size(), minimum}));
      ASSERT_TRUE(raw.size() < kHeader1Size || (raw[0] & 0x40) != 0);
      continue;
    }
    ++parsed_count;
    ASSERT_EQ(parsed->header_len, (raw[0] & 0x40) ? kHeader2Size : kHeader1Size);
    ByteVec expected(raw.begin(), raw.begin() + static_cast<ptrdiff_t>(parsed->header_len));
    // Packing never sets bit 7, so it is cleared in the expected bytes too.
    expected[0] &= 0x7F;
    ASSERT_EQ(pack_packet_header(parsed->header), expected);
    Hash32 hash = packet_hash(raw, parsed->header.header_type);
    ASSERT_EQ(hash, crypto::full_hash(hashable_part(raw, parsed->header.header_type)));
  }
  // Keeps the test from passing with hardly anything parsed. About two thirds should parse: of the
  // 80 usual lengths, 61 reach 19 bytes and 45 reach 35.
  EXPECT_GT(parsed_count, 5000u);
}

TEST(PacketHash, SurvivesHopsAndTransportWrapping) {
  Hash16 dest = filled16(0x55);
  ByteVec payload = {1, 2, 3, 4, 5, 6, 7};
  ByteVec direct = {0x08, 0x00};  // Header1, BROADCAST, PLAIN, DATA
  direct.insert(direct.end(), dest.begin(), dest.end());
  direct.push_back(0x00);
  base::append(direct, payload);

  Hash16 transport = filled16(0xE0);
  // 0xD8 & 0x0F is 0x08, the flags byte of `direct`. The hop count and the transport id lie before
  // offset 18, so both packets hash the same bytes.
  ByteVec wrapped = {0xD8, 0x01};  // access-code, Header2 and TRANSPORT bits set, one more hop
  wrapped.insert(wrapped.end(), transport.begin(), transport.end());
  wrapped.insert(wrapped.end(), dest.begin(), dest.end());
  wrapped.push_back(0x00);
  base::append(wrapped, payload);

  EXPECT_EQ(packet_hash(direct, HeaderType::Header1), packet_hash(wrapped, HeaderType::Header2));
  EXPECT_EQ(hashable_part(direct, HeaderType::Header1), hashable_part(wrapped, HeaderType::Header2));

  ByteVec other_type = direct;
  other_type[0] = 0x09;  // ANNOUNCE instead of DATA is inside the hash
  EXPECT_NE(packet_hash(other_type, HeaderType::Header1), packet_hash(direct, HeaderType::Header1));
}

TEST(PacketHash, PacketNoLongerThanOffsetHashesMaskedFlagsOnly) {
  struct Case {
    size_t length;
    HeaderType type;
  };
  // Each length is at most the offset for its type (2 or 18), so the tail is empty.
  const Case cases[] = {{1, HeaderType::Header1}, {2, HeaderType::Header1}, {18, HeaderType::Header2}};
  for (const Case& c : cases) {
    ByteVec raw(c.length, 0xEE);
    // The mask keeps the low four bits: 0xF6 becomes 0x06.
    raw[0] = 0xF6;
    ByteVec masked = {0x06};
    EXPECT_EQ(hashable_part(raw, c.type), masked) << c.length;
    EXPECT_EQ(packet_hash(raw, c.type), crypto::full_hash(masked)) << c.length;
  }
  // One byte more and the tail counts.
  ByteVec raw(19, 0xEE);
  // Length 19 is one past offset 18, so the single byte at index 18 joins the masked flags.
  raw[0] = 0x46;
  EXPECT_EQ(hashable_part(raw, HeaderType::Header2), (ByteVec{0x06, 0xEE}));
}

TEST(LinkId, IgnoresSignallingBytesAfterTheKeys) {
  ByteVec request = packet({0x02, 0x00}, 19);  // Header1 LINKREQUEST
  // 19 + 64 = 83 raw bytes, and without the hop count exactly the 82 that the link id covers. The
  // key bytes all differ, as i * 7 does not repeat modulo 256 for i below 64.
  for (size_t i = 0; i < 64; ++i) request.push_back(static_cast<uint8_t>(i * 7));
  ByteVec with_signalling = request;
  with_signalling.insert(with_signalling.end(), {0x01, 0xF4, 0x03});

  Hash16 id = link_id_from_packet(request, HeaderType::Header1);
  EXPECT_EQ(link_id_from_packet(with_signalling, HeaderType::Header1), id);
  // This equality needs the request without signalling: three more bytes would make the hashable
  // part 85 long, and only the link id stops at 82.
  EXPECT_EQ(id, crypto::truncated_hash(hashable_part(request, HeaderType::Header1)));

  // Short requests are hashed whole.
  ByteVec short_request = packet({0x02, 0x00}, 40);
  // 40 raw bytes leave 39 to hash, below the cap of 82.
  EXPECT_EQ(link_id_from_packet(short_request, HeaderType::Header1),
            crypto::truncated_hash(hashable_part(short_request, HeaderType::Header1)));
}

}  // namespace packet_test
}  // namespace rns::wire
