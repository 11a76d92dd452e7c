/*
 * Exercises the discovery format from both sides: the announce envelope is compared byte for byte
 * with one put together by hand, and info maps packed by the testing helpers are decoded and
 * checked field by field or by their error text. The remaining tests feed small tables of inputs
 * to the text helpers and recompute the interface id from its parts.
 */
#include "rns-transport/discovery/format.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-transport/discovery/discovery_testing.hpp"

namespace rns::transport::discovery {
namespace format_test {

using namespace testing;

// Sixteen different bytes, so that a shifted or reordered copy would not compare equal.
const Hash16 kTransportId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(DiscoveryAnnounceData, EnvelopeIsFlagsPayloadAndStamp) {
  ByteVec info = tcp_server_info(kTransportId, "node");
  ByteVec stamp(32, 0xAB);

  auto plain = build_discovery_announce_data(info, stamp, false, 0, nullptr);
  ASSERT_TRUE(plain);
  ByteVec expected{0x00};
  base::append(expected, info);
  base::append(expected, stamp);
  EXPECT_EQ(*plain, expected);

  // Reversing the bytes stands in for encryption: it changes the payload visibly and can be undone
  // in the check below.
  DiscoveryEncryptor reverse = [](ByteSpan b) { return std::optional(ByteVec(b.rbegin(), b.rend())); };
  auto encrypted = build_discovery_announce_data(info, stamp, true, 0, &reverse);
  ASSERT_TRUE(encrypted);
  EXPECT_EQ((*encrypted)[0], kFlagEncrypted);
  // Reading backwards undoes the reversal, and stopping at rend() - 1 leaves out the flags byte in
  // front. What remains must be info and stamp, which shows that the stamp was encrypted too.
  EXPECT_EQ(ByteVec(encrypted->rbegin(), encrypted->rend() - 1), ByteVec(expected.begin() + 1, expected.end()));

  DiscoveryEncryptor failing = [](ByteSpan) { return std::optional<ByteVec>(); };
  // The refusals in turn: a stamp one byte short, encryption asked for without an encryptor, and
  // an encryptor that fails.
  EXPECT_FALSE(build_discovery_announce_data(info, ByteVec(31, 0), false, 0, nullptr));
  EXPECT_FALSE(build_discovery_announce_data(info, stamp, true, 0, nullptr));
  EXPECT_FALSE(build_discovery_announce_data(info, stamp, true, 0, &failing));
}

TEST(DecodeDiscoveryInfo, DecodesAnnouncerMap) {
  // The name has leading, repeated and trailing spaces and closing punctuation, so the check below
  // also shows that decoding cleans it.
  auto record = decode_discovery_info(tcp_server_info(kTransportId, "  My   node!! "));
  ASSERT_TRUE(record) << record.error().debug();
  EXPECT_EQ(record->type, "TCPServerInterface");
  EXPECT_TRUE(record->transport);
  EXPECT_EQ(record->name, "My node");
  EXPECT_EQ(record->transport_id, kTransportId);
  EXPECT_EQ(record->latitude, 52.5);
  EXPECT_EQ(record->reachable_on, "192.0.2.7");
  EXPECT_EQ(record->port, 4242);
  // The info map has no key for the network id or the freshness, so both must keep their defaults.
  EXPECT_EQ(record->network_id, Hash16{});
  EXPECT_EQ(record->freshness, Freshness::Unrated);
}

// A map with type, transport id and one more entry written by `extra`.
ByteVec with_entry(const std::function<void(Packer&)>& extra, bool with_id = true) {
  // The count includes the entry from `extra`, which must therefore write exactly one key and one
  // value.
  return packed_map(with_id ? 3 : 2, [&](Packer& p) {
    p.pack_uint8(0);
    pack_str(p, "RNodeInterface");
    if (with_id) {
      p.pack_uint8(254);
      pack_bin(p, kTransportId);
    }
    extra(p);
  });
}

TEST(DecodeDiscoveryInfo, EdgeCases) {
  struct Case {
    std::string label;
    ByteVec info;
    std::string error;  // debug form; empty when decoding succeeds
  };
  // The raw byte cases are MessagePack by hand: 0x93 opens an array of three, and 0x82 a map of
  // two entries that breaks off after its first key.
  std::vector<Case> cases = {
      {"str transport id of 16 chars", packed_map(2, [](Packer& p) {
         p.pack_uint8(0); pack_str(p, "KISSInterface");
         p.pack_uint8(254); pack_str(p, "abcdefghijklmnop");
       }), ""},
      {"hex transport id", packed_map(2, [](Packer& p) {
         p.pack_uint8(0); pack_str(p, "KISSInterface");
         p.pack_uint8(254); pack_str(p, std::string(32, 'a'));
       }), "BadTransportId(32)"},
      {"empty bin transport id", packed_map(2, [](Packer& p) {
         p.pack_uint8(0); pack_str(p, "KISSInterface");
         p.pack_uint8(254); pack_bin(p, {});
       }), "BadTransportId(0)"},
      {"integer transport id", packed_map(2, [](Packer& p) {
         p.pack_uint8(0); pack_str(p, "KISSInterface");
         p.pack_uint8(254); p.pack_uint8(7);
       }), "TypeMismatch(254, \"bytes\")"},
      {"no keys", packed_map(1, [](Packer& p) { p.pack_uint8(20); p.pack_uint8(1); }), "MissingKey(0)"},
      {"no transport id", with_entry([](Packer& p) { p.pack_uint8(99); p.pack_nil(); }, false), "MissingKey(254)"},
      {"transport as integer", with_entry([](Packer& p) { p.pack_uint8(1); p.pack_uint8(1); }),
       "TypeMismatch(1, \"bool\")"},
      {"negative port", with_entry([](Packer& p) { p.pack_uint8(6); p.pack_int8(-1); }), "TypeMismatch(6, \"uint\")"},
      {"not a map", ByteVec{0x93, 1, 2, 3}, "NotAMap"},
      {"truncated", ByteVec{0x82, 0x00}, "Msgpack"},
      {"unknown type", packed_map(2, [](Packer& p) {
         p.pack_uint8(0); pack_str(p, "tcpserverinterface");
         p.pack_uint8(254); pack_bin(p, kTransportId);
       }), "UnsupportedInterfaceType(\"tcpserverinterface\")"},
      {"ip with spaces", with_entry([](Packer& p) { p.pack_uint8(2); pack_str(p, " 10.0.0.1 "); }), ""},
      {"host with trailing dot", with_entry([](Packer& p) { p.pack_uint8(2); pack_str(p, "example.org."); }),
       "InvalidReachableOn(\"example.org.\")"},
      {"bracketed ipv6", with_entry([](Packer& p) { p.pack_uint8(2); pack_str(p, "[::1]"); }),
       "InvalidReachableOn(\"[::1]\")"},
      {"invalid utf-8", with_entry([](Packer& p) { p.pack_uint8(2); pack_str(p, "\xff\xfe"); }),
       "InvalidReachableOn(\"\")"},
      {"253-byte host", with_entry([](Packer& p) {
         // Three labels of 63, one of 61 and three dots make 63 * 3 + 61 + 3 = 253 bytes, the
         // longest host accepted.
         p.pack_uint8(2); pack_str(p, std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                          std::string(63, 'c') + "." + std::string(61, 'd'));
       }), ""},
      {"254-byte host", with_entry([](Packer& p) {
         // One more character in the last label gives 254. Each label is still within 63, so only
         // the total length can refuse it.
         p.pack_uint8(2); pack_str(p, std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                          std::string(63, 'c') + "." + std::string(62, 'd'));
       }), "InvalidReachableOn"},
  };
  for (const Case& c : cases) {
    auto result = decode_discovery_info(c.info);
    if (c.error.empty()) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // decoded record.
      EXPECT_TRUE(result) << c.label << ": " << result.error().debug();
    } else {
      // ASSERT rather than EXPECT: error() must not be read from a result that holds a record. A
      // failure here ends the whole test, later cases included.
      ASSERT_FALSE(result) << c.label;
      // Compares only as much as the case spells out, so "Msgpack" matches whatever text the
      // parser adds.
      EXPECT_EQ(result.error().debug().substr(0, c.error.size()), c.error) << c.label;
    }
  }
}

TEST(DecodeDiscoveryInfo, ConvertsAndSaturatesNumbers) {
  auto record = decode_discovery_info(packed_map(6, [](Packer& p) {
    p.pack_uint8(0); pack_str(p, "RNodeInterface");
    p.pack_uint8(254); pack_bin(p, kTransportId);
    // An integer where a float is expected; it must convert.
    p.pack_uint8(3); p.pack_uint8(45);
    // 300 does not fit the 8-bit field and must become 255, not the 44 that plain truncation would
    // leave.
    p.pack_uint8(11); p.pack_uint16(300);
    // Likewise 70000 must stop at 65535 rather than wrap to 4464.
    p.pack_uint8(6); p.pack_uint32(70000);
    p.pack_uint8(255); pack_str(p, "\xc3\xa9\xc3\xa9");  // non-ASCII letters only
  }));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->latitude, 45.0);
  EXPECT_EQ(record->sf, 255);
  EXPECT_EQ(record->port, 65535);
  EXPECT_EQ(record->name, "");
  std::string hex = base::to_hex(kTransportId);
  // Every byte of the name was dropped, so the id is the hash of the hex text alone.
  EXPECT_EQ(discovered_interface_id(kTransportId, base::as_span(record->name)),
            rns::crypto::full_hash(base::as_span(hex)));
}

TEST(DecodeDiscoveryInfo, ThirtyThreeBytePayloadWithEmptyMapIsMissingType) {
  // A map with no entries in a single byte; together with a 32-byte stamp it makes the 33 bytes of
  // the test's name.
  ByteVec info{0x80};
  auto result = decode_discovery_info(info);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "MissingKey(0)");
}

TEST(Utf8Lossy, KeepsValidSequencesAndReplacesEachInvalidByte) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Some literals are split, as in "a\x80" "b", because a hex escape would otherwise take the
  // following "b" as another digit. The overlong and surrogate cases have valid-looking lead
  // bytes, yet each of their bytes is replaced singly.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "plain text", "plain text"},
      {"multi-byte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"stray continuation", "a\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"truncated at the end", "ab\xE2\x82", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF!", "\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"invalid first and last", "\xFFok\xFE", "\xEF\xBF\xBDok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(base::as_span(c.in)), c.out);
  }
}

TEST(CleanInterfaceName, Rules) {
  struct Case {
    std::string in, out;
  };
  // The tab vanishes without leaving a space, while a closing parenthesis may end a name. In the
  // last case the two bytes of the accented letter go, but the space before "1" stays.
  for (const Case& c : std::vector<Case>{{"  Alpha   Beta!! ", "Alpha Beta"},
                                         {"Al\tpha", "Alpha"},
                                         {"Node (EU)", "Node (EU)"},
                                         {"****", ""},
                                         {"caf\xc3\xa9 1", "caf 1"}}) {
    EXPECT_EQ(clean_interface_name(c.in), c.out) << c.in;
  }
}

TEST(DiscoveredInterfaceId, HashesHexIdAndName) {
  std::string hex = base::to_hex(kTransportId);
  // The name follows the hex text directly, with no separator and no length.
  EXPECT_EQ(discovered_interface_id(kTransportId, base::as_span("n")), rns::crypto::full_hash(base::as_span(hex + "n")));
  // With the same transport id, the name alone must tell two interfaces apart.
  EXPECT_NE(discovered_interface_id(kTransportId, base::as_span("a")),
            discovered_interface_id(kTransportId, base::as_span("b")));
}

}  // namespace format_test
}  // namespace rns::transport::discovery
