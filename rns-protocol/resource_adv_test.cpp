/*
 * Checks the resource messages byte by byte: what gets packed, what the decoders accept or refuse,
 * and which error text comes back. The helpers at the top assemble MessagePack by hand, so
 * expected bytes and malformed input do not depend on the packers being tested. The layout tests
 * run real inbound and outbound resources, overwrite their hashes with fixed patterns and compare
 * whole payloads. The decoder tests walk tables of named cases. The last test feeds mutated real
 * messages to the decoders and to the handlers that consume them.
 */
#include "rns-protocol/resource_adv.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/mutation_testing.hpp"
#include "rns-protocol/resource_inbound.hpp"
#include "rns-protocol/resource_outbound.hpp"

namespace rns::protocol::resource_adv_test {
namespace {

base::ByteVec hex(std::string_view text) { return base::from_hex(text).value(); }

base::ByteVec concat(std::initializer_list<base::ByteSpan> pieces) {
  base::ByteVec out;
  for (auto p : pieces) base::append(out, p);
  return out;
}

// Consecutive byte values make a shifted or truncated hash visible in a comparison: seed 0x10
// gives 0x10 up to 0x2F. The cast wraps past 0xFF for high seeds.
base::Hash32 fixed_hash(uint8_t seed) {
  base::Hash32 h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(seed + i);
  return h;
}

// msgpack map writer for hand-made advertisements: key, raw value bytes.
base::ByteVec map_of(const std::vector<std::pair<std::string, base::ByteVec>>& entries) {
  // The short map header holds at most 15 entries. The 11 valid entries give 0x8B, and the
  // duplicate-key test with its two extra entries gives 0x8D.
  base::ByteVec out{static_cast<uint8_t>(0x80 | entries.size())};
  for (const auto& [key, value] : entries) {
    // A short string header carries lengths up to 31, so the one-letter key "t" becomes A1 74.
    out.push_back(static_cast<uint8_t>(0xA0 | key.size()));
    base::append(out, base::as_span(key));
    base::append(out, value);
  }
  return out;
}

base::ByteVec bin(size_t n, uint8_t fill = 0xAB) {
  // One length byte follows 0xC4, so n must stay below 256. bin(4) is C4 04 AB AB AB AB.
  base::ByteVec out{0xC4, static_cast<uint8_t>(n)};
  out.insert(out.end(), n, fill);
  return out;
}

std::vector<std::pair<std::string, base::ByteVec>> valid_entries() {
  // A decodable baseline from which the error cases differ in one entry. Small integers are their
  // own encoding (0x64 is 100, 0x60 is 96), and 0xC0 is nil, which stands for no request id.
  return {{"t", {0x64}},  {"d", {0x60}},  {"n", {0x01}},  {"h", bin(32)}, {"r", bin(4)}, {"o", bin(32)},
          {"i", {0x01}},  {"l", {0x01}},  {"q", {0xC0}},  {"f", {0x00}},  {"m", bin(4)}};
}

// Replaces the value in place, so the order and the number of entries stay as in the baseline. A
// key that is not in the baseline changes nothing.
std::vector<std::pair<std::string, base::ByteVec>> with(std::string key, base::ByteVec value) {
  auto entries = valid_entries();
  for (auto& e : entries) {
    if (e.first == key) e.second = std::move(value);
  }
  return entries;
}

// map_of takes its count from the list, so the shortened map has a correct header (0x8A) and the
// test sees a missing key, not a truncated map.
std::vector<std::pair<std::string, base::ByteVec>> without(std::string key) {
  auto entries = valid_entries();
  std::erase_if(entries, [&](const auto& e) { return e.first == key; });
  return entries;
}

TEST(ResourceAdvTest, AdvertisementOfOneSmallSegmentIsTheDocumentedBytes) {
  const base::MonoInstant now{};
  // The 96 data bytes travel behind a 4-byte random hash, which makes 100 bytes and fits in one
  // part of 464.
  auto resource = new_outbound_resource(base::ByteVec(96, 0x11), false, std::chrono::milliseconds(50), now).value();
  ASSERT_EQ(resource.transfer_size, 100u);
  ASSERT_EQ(resource.parts.size(), 1u);
  // Hashes depend on random input, so they are replaced after construction. Otherwise the payload
  // could not be compared with a literal.
  resource.resource_hash = fixed_hash(0x10);
  resource.random_hash = {0xA0, 0xA1, 0xA2, 0xA3};
  resource.map_hashes[0] = {0xB0, 0xB1, 0xB2, 0xB3};

  const auto action = advertise_resource(resource, now);
  const auto* adv = action.get<ResourceAction::SendAdvertisement>();
  ASSERT_NE(adv, nullptr);
  const auto h = fixed_hash(0x10);
  // Reads as a map of 11: t=100, d=96, n=1, h, r, o, i=1, l=1, q=nil, f=0, m. The hash appears
  // twice because the original hash of a lone segment is its own resource hash. The sizes add up
  // to 14 + 32 + 12 + 32 + 20 = 110.
  const auto expected = concat({hex("8ba17464a16460a16e01a168c420"), h, hex("a172c404a0a1a2a3a16fc420"), h,
                                hex("a16901a16c01a171c0a16600a16dc404b0b1b2b3")});
  EXPECT_EQ(expected.size(), 110u);
  EXPECT_EQ(adv->payload, expected);
  EXPECT_EQ(resource.state, ResourceState::Advertised);

  auto back = unpack_resource_advertisement(adv->payload).value();
  EXPECT_EQ(back.transfer_size, 100u);
  EXPECT_EQ(back.data_size, 96u);
  EXPECT_EQ(back.original_hash, h);
  EXPECT_FALSE(back.request_id.has_value());
  // Packing the decoded form again must give the same bytes, which also covers the fields not
  // checked one by one above.
  EXPECT_EQ(pack_resource_advertisement(back), expected);
}

TEST(ResourceAdvTest, FirstPartRequestIsFortyNineBytes) {
  std::vector<MapHash> hashmap;
  for (uint8_t i = 0; i < 6; ++i) hashmap.push_back({0xC0, 0, 0, i});
  auto in = new_inbound_resource(6, 6 * 464, 2000, {1, 2, 3, 4}, fixed_hash(0x40), {}, hashmap,
                                 std::chrono::milliseconds(50), base::MonoInstant{})
                .value();
  const auto action = request_next_parts(in, base::MonoInstant{});
  const auto* request = action.get<ResourceAction::SendRequest>();
  ASSERT_NE(request, nullptr);
  // The flag is 0 because the window ends after four parts, before the six known hashes run out.
  // One flag byte, 32 hash bytes and four map hashes of 4 bytes make 49.
  const auto expected = concat({hex("00"), fixed_hash(0x40), hex("c0000000c0000001c0000002c0000003")});
  EXPECT_EQ(expected.size(), 49u);
  EXPECT_EQ(request->payload, expected);
  EXPECT_EQ(in.outstanding, 4u);
}

TEST(ResourceAdvTest, HashmapUpdateForSegmentOneIsFortyBytes) {
  const base::MonoInstant now{};
  // With the 4-byte random hash in front, the data fills exactly 75 parts. That is one more than
  // the 74 hashes of segment 0, so segment 1 holds a single hash.
  auto r = new_outbound_resource(base::ByteVec(75 * 464 - 4, 0x22), false, std::chrono::milliseconds(50), now).value();
  ASSERT_EQ(r.parts.size(), 75u);
  r.resource_hash = fixed_hash(0x50);
  for (uint32_t i = 0; i < 75; ++i) r.map_hashes[i] = {0xD0, 0, 0, static_cast<uint8_t>(i)};
  // Index 73 is the last hash of segment 0. Naming it in an exhausted request tells the sender to
  // continue with segment 1.
  const MapHash last = r.map_hashes[73];
  const auto request = pack_part_request(true, last, r.resource_hash, {});
  const auto actions = serve_resource_request(r, request, now);
  ASSERT_EQ(actions.size(), 1u);
  const auto* hmu = actions[0].get<ResourceAction::SendHmu>();
  ASSERT_NE(hmu, nullptr);
  // An array of two: segment 1, then a 4-byte binary whose last byte 0x4A is part index 74.
  const auto expected = concat({fixed_hash(0x50), hex("9201c404d000004a")});
  EXPECT_EQ(expected.size(), 40u);
  EXPECT_EQ(hmu->payload, expected);
  const auto decoded = unpack_hashmap_update(hmu->payload).value();
  EXPECT_EQ(decoded.segment, 1u);
  EXPECT_EQ(decoded.hashmap, hex("d000004a"));
}

TEST(ResourceAdvTest, AdvertisementDecodingFollowsTheFieldRules) {
  struct Case {
    std::string name;
    base::ByteVec bytes;
    std::string error;  // empty: decodes
  };
  // Some fields are lenient and others strict. A hash may be longer than needed but not shorter, a
  // string is accepted where bytes are expected, and q, f and m may be absent or of another type
  // without an error in the cases below. Counts and sizes must be non-negative integers: 0xFF is
  // -1 and 0xCA starts a float. The huge map header claims over four billion entries with no data
  // behind it, and must fail by running out of input.
  const Case cases[] = {
      {"valid", map_of(valid_entries()), ""},
      {"six-byte random hash", map_of(with("r", bin(6))), ""},
      {"33-byte resource hash", map_of(with("h", bin(33))), ""},
      {"20-byte resource hash", map_of(with("h", bin(20))), "h: expected 32 bytes, got 20"},
      {"3-byte random hash", map_of(with("r", bin(3))), "r: expected 4 bytes, got 3"},
      {"negative transfer size", map_of(with("t", {0xFF})), "missing or invalid key: t"},
      {"missing data size", map_of(without("d")), "missing or invalid key: d"},
      {"string original hash", map_of(with("o", concat({hex("d920"), base::ByteVec(32, 1)}))), ""},
      {"truncated value", map_of(with("o", base::ByteVec{0xD9, 32})), "msgpack decode: unexpected end of data"},
      {"float count", map_of(with("n", {0xCA, 0, 0, 0, 0})), "missing or invalid key: n"},
      {"missing flags", map_of(without("f")), ""},
      {"integer request id", map_of(with("q", {0x07})), ""},
      {"missing map", map_of(without("m")), ""},
      {"missing segment total", map_of(without("l")), "missing or invalid key: l"},
      {"array", hex("9101"), "expected msgpack map"},
      {"empty", {}, "msgpack decode: unexpected end of data"},
      {"huge map header", hex("dfffffffff"), "msgpack decode: unexpected end of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adv = unpack_resource_advertisement(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(adv.has_value()) << adv.error();
    } else {
      ASSERT_FALSE(adv.has_value());
      EXPECT_EQ(adv.error(), c.error);
    }
  }
  // Decoding without an error is not enough for the lenient cases: the long random hash keeps its
  // six bytes, an integer request id reads as none, and an absent map gives an empty hashmap.
  EXPECT_EQ(unpack_resource_advertisement(map_of(with("r", bin(6)))).value().random_hash.size(), 6u);
  EXPECT_EQ(unpack_resource_advertisement(map_of(with("q", {0x07}))).value().request_id, std::nullopt);
  EXPECT_TRUE(unpack_resource_advertisement(map_of(without("m"))).value().hashmap.empty());
}

TEST(ResourceAdvTest, FirstOfDuplicateKeysCountsAndLongKeysAreIgnored) {
  auto entries = valid_entries();
  // Placed in front of the baseline's n=1, so a decoder that let the last duplicate win would
  // report 1 instead of 5.
  entries.insert(entries.begin(), {"n", {0x05}});
  entries.push_back({"nn", {0x09}});
  EXPECT_EQ(unpack_resource_advertisement(map_of(entries)).value().part_count, 5u);
}

TEST(ResourceAdvTest, FlagsMapToTheSixBooleans) {
  struct Case {
    uint64_t flags;
    bool all;
  };
  // 0x3F sets the six low bits. 0x40 is the next bit up: it sets none of the booleans, so packing
  // again yields 0x00 and the unknown bit does not survive the round trip.
  for (const auto& c : {Case{0x3F, true}, Case{0x40, false}, Case{0x00, false}}) {
    SCOPED_TRACE(c.flags);
    ResourceAdvertisement adv;
    unpack_resource_flags(c.flags, adv);
    for (bool b : {adv.encrypted, adv.compressed, adv.split, adv.is_request, adv.is_response, adv.has_metadata}) {
      EXPECT_EQ(b, c.all);
    }
    EXPECT_EQ(pack_resource_flags(adv), c.all ? 0x3F : 0x00);
  }
}

TEST(ResourceAdvTest, HashmapUpdateDecodingRejectsOtherShapes) {
  const auto h = fixed_hash(1);
  struct Case {
    std::string name;
    base::ByteVec bytes;
    bool ok;
  };
  // The string case carries three bytes, so the decoder accepts a hashmap whose length is not a
  // multiple of four. 0xFF as segment is -1, and the last case declares a huge array with no
  // elements behind it.
  const Case cases[] = {
      {"valid", concat({h, hex("9201c404aabbccdd")}), true},
      {"string map hashes", concat({h, hex("9201a3616263")}), true},
      {"three elements", concat({h, hex("9301c40400000000c0")}), false},
      {"negative segment", concat({h, hex("92ffc40400000000")}), false},
      {"map instead of array", concat({h, hex("810102")}), false},
      {"short", base::ByteVec(31, 0), false},
      {"hash only", base::ByteVec(h.begin(), h.end()), false},
      {"huge array header", concat({h, hex("ddffffffff")}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unpack_hashmap_update(c.bytes).has_value(), c.ok);
  }
}

TEST(ResourceAdvTest, PartRequestParsingNeedsItsHeader) {
  const auto h = fixed_hash(2);
  struct Case {
    std::string name;
    base::ByteVec bytes;
    bool ok;
    size_t groups;
  };
  // A plain header is 1 + 32 = 33 bytes; an exhausted one adds the last map hash and needs 37.
  // Nine bytes after a plain header give two groups of four, and the ninth is dropped.
  const Case cases[] = {
      {"plain header", concat({hex("00"), h}), true, 0},
      {"plain with two hashes and a remainder", concat({hex("00"), h, hex("0102030405060708aa")}), true, 2},
      {"exhausted 36 bytes", concat({hex("ff010203"), h}), false, 0},
      {"exhausted 37 bytes", concat({hex("ff01020304"), h}), true, 0},
      {"plain 32 bytes", base::ByteVec(32, 0), false, 0},
      {"empty", {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_part_request(c.bytes);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!parsed) continue;
    EXPECT_EQ(parsed->resource_hash, h);
    EXPECT_EQ(parsed->map_hashes.size(), c.groups * 4);
  }
}

TEST(ResourceAdvTest, ErrorTextsNameTheCase) {
  EXPECT_EQ(ResourceError{ResourceError::Kind::TooLarge}.message(), "TooLarge");
  EXPECT_EQ(ResourceError{ResourceError::Kind::DuplicateSegment}.message(), "DuplicateSegment");
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ((ResourceError{ResourceError::Kind::InvalidMetadata, 8, 7}.message()),
            "InvalidMetadata { declared: 8, available: 7 }");
}

TEST(ResourceAdvTest, MutatedMessagesNeverCrashAnyDecoder) {
  const base::MonoInstant now{};
  auto r = new_outbound_resource(base::ByteVec(200 * 464, 0x33), false, std::chrono::milliseconds(50), now).value();
  // The action is a temporary. Declaring adv by value copies the payload before the action, and
  // the pointer into it, are gone at the end of the statement.
  const auto adv = advertise_resource(r, now).get<ResourceAction::SendAdvertisement>()->payload;
  const auto hmu = pack_hashmap_update(r.resource_hash, 1, base::ByteVec(8, 1));
  const auto request = pack_part_request(false, std::nullopt, r.resource_hash, {r.map_hashes.data(), 4});
  const auto proof = pack_resource_proof(r.resource_hash, r.expected_proof);
  // Well-formed messages of each kind, plus a raw part, give the mutator starting points that get
  // past the first length and type checks.
  const std::vector<base::ByteVec> seeds = {adv, hmu, request, proof, r.parts[0].to_vec(),
                                            pack_part_request(true, r.map_hashes[73], r.resource_hash, {})};
  base::Mutator mutator(20240601, seeds);
  for (int iteration = 0; iteration < 4000; ++iteration) {
    const auto bytes = mutator.next();
    if (auto decoded = unpack_resource_advertisement(bytes)) {
      ResourceFlags flags{decoded->encrypted, decoded->compressed, decoded->split,
                          decoded->is_request, decoded->is_response, decoded->has_metadata};
      RandomHash random{};
      // Relies on the decoder's promise that an accepted random hash has at least 4 bytes.
      std::copy_n(decoded->random_hash.begin(), 4, random.begin());
      auto in = new_inbound_resource(decoded->part_count, decoded->transfer_size, decoded->data_size, random,
                                     decoded->resource_hash, flags, {}, {}, now);
      if (in) {
        // The constructor allows (transfer_size + 31) / 32 + 16 parts. At the largest transfer
        // size that is 32771 + 16 = 32787, the same as 32770 + 17 here.
        EXPECT_LE(in->parts.size(), kMaxTransferSize / 32 + 17);
      }
    }
    if (auto update = unpack_hashmap_update(bytes)) {
      EXPECT_EQ(update->resource_hash, base::to_array<32>(bytes));
    }
    // The handlers change the resource they are given, so each mutant gets a fresh copy and cannot
    // influence the next.
    auto copy = r;
    serve_resource_request(copy, bytes, now);
    apply_request_feedback(copy, bytes, now);
    // A mutant that still begins with the real 64 bytes counts as a proof even with extra bytes
    // behind them.
    const bool is_proof = bytes.size() >= 64 && std::equal(proof.begin(), proof.end(), bytes.begin());
    EXPECT_EQ(apply_resource_proof(copy, bytes), is_proof);
  }
}

}  // namespace
}  // namespace rns::protocol::resource_adv_test
