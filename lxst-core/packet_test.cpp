/*
 * Pins the packet format from both sides: exact bytes and round trips for encoding, then accepted
 * and refused inputs for decoding, with the error texts compared word for word. Tables drive the
 * larger tests, and each row's name is put in the trace so that a failure shows its case. The
 * later tests cover the nesting limit, bytes after the first value and randomly damaged input.
 */
#include "lxst-core/packet.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "lxst-core/profile.hpp"

namespace lxst {
namespace {

// The result is dereferenced without a test, so the text has to be valid hex.
ByteVec hex(std::string_view text) { return *base::from_hex(text); }

LxstPacket opus_frames(std::vector<ByteVec> payloads) {
  LxstPacket packet;
  for (auto& payload : payloads) packet.frames.push_back({LxstCodec::Opus, std::move(payload)});
  return packet;
}

TEST(LxstPacket, EncodesTheDocumentedBytesAndReadsThemBack) {
  ByteVec payload(40);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  // The map has one entry, key 1, holding a bin of 0x29 = 41 bytes: the Opus byte 01 and the 40
  // payload bytes added next.
  ByteVec one_frame = hex("8101c42901");
  one_frame.insert(one_frame.end(), payload.begin(), payload.end());

  struct Case {
    std::string name;
    LxstPacket packet;
    // Left empty when only the round trip is to be checked.
    ByteVec bytes;
  };
  // In the profile row, 81 00 92 opens a map of one, key 0 and an array of two; 02 is Calling, and
  // cd 01 3f is 0xFF + 0x40 for QualityMedium. The mixed row gives signals and frames together and
  // fixes that key 0 is written first.
  const std::vector<Case> cases = {
      {"empty", {}, hex("80")},
      {"ringing", {{LxstSignal::status(CallStatus::Ringing)}, {}}, hex("810091" "04")},
      {"calling and a profile",
       {{LxstSignal::status(CallStatus::Calling), LxstSignal::preferred_profile(LxstProfile::QualityMedium)}, {}},
       hex("81009202cd013f")},
      {"one opus frame", opus_frames({payload}), one_frame},
      {"two frames as an array", opus_frames({hex("aa"), hex("bbcc")}), hex("810192c40201aac40301bbcc")},
      {"an empty payload as a one-byte bin", opus_frames({{}}), hex("8101c40101")},
      {"signals precede frames", {{LxstSignal::other(300)}, {{LxstCodec::Raw, hex("41")}}},
       hex("820091cd012c01c4020041")},
      {"a large payload takes a 16-bit length", opus_frames({ByteVec(300, 0x11)}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = encode_lxst_packet(c.packet);
    ASSERT_TRUE(encoded) << encoded.error().message();
    if (!c.bytes.empty()) {
      EXPECT_EQ(base::to_hex(*encoded), base::to_hex(c.bytes));
    }
    auto decoded = decode_lxst_packet(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.packet);
  }
  // Checks just the head of the large case: c5 announces a 16-bit length and 0x012D is 301, the
  // 300 payload bytes plus the codec byte.
  EXPECT_EQ(base::to_hex(ByteSpan(*encode_lxst_packet(opus_frames({ByteVec(300, 0x11)}))).first(5)), "8101c5012d");
}

TEST(LxstPacket, RefusesANullFrameWhenEncoding) {
  LxstPacket packet = opus_frames({hex("01")});
  // The Null frame comes second, behind a valid one, so a check of the first frame alone would not
  // pass.
  packet.frames.push_back({LxstCodec::Null, {}});
  auto encoded = encode_lxst_packet(packet);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message(), "LXST codec Null is not transmittable as a media frame");
}

TEST(LxstPacket, DecodesOrRefusesEachShape) {
  using Kind = LxstSignal::Kind;
  struct Case {
    std::string name;
    std::string input;
    std::vector<LxstSignal> signals;  // when accepted
    // Only the number of frames is compared here; their contents are covered by the round trips.
    size_t frames = 0;
    std::string error;                // empty: accepted
  };
  // The rows sit on both sides of each limit: 0x17F is still a profile, as 0x17F - 0x10F = 0x70
  // rotates to 7, while 0x18F gives 8 and stays Other. The repeated-key row has three entries, key
  // 0 once and key 1 twice, first as an array and then as a bare bin, which add up to two frames.
  // The rows claiming 4 GB or 4 billion items hold only a few bytes and must fail in the shape
  // check, before anything is reserved.
  const std::vector<Case> cases = {
      {"profile 0x40", "8100cd013f", {{Kind::PreferredProfile, 0x40}}},
      {"profile 0x50", "8100cd014f", {{Kind::PreferredProfile, 0x50}}},
      {"0x145 is no profile", "8100cd0145", {{Kind::Other, 0x145}}},
      {"0xff is no profile", "8100ccff", {{Kind::Other, 0xFF}}},
      {"7 is no status", "810007", {{Kind::Other, 7}}},
      {"0x17f is the last profile", "8100cd017f", {{Kind::PreferredProfile, 0x80}}},
      {"0x18f is past it", "8100cd018f", {{Kind::Other, 0x18F}}},
      {"a u32 signal", "8100ceffffffff", {{Kind::Other, 0xFFFFFFFF}}},
      {"key 0 as a bare 4", "810004", {{Kind::Status, 4}}},
      {"key as a u16 form", "81cd000004", {{Kind::Status, 4}}},
      {"key 7 skipped", "8207a3616263" "01c40201aa", {}, 1},
      {"a nested value under key 9 skipped", "8209919180" "0004", {{Kind::Status, 4}}},
      {"a repeated key appends", "830091020191c4020101" "01c4020102", {{Kind::Status, 2}}, 2},
      {"Codec2 accepted", "8101c40202ff", {}, 1},
      {"key 0 as bin", "8100c40104", {}, 0, "LXST signal value must be a non-negative integer"},
      {"negative signal", "8100ff", {}, 0, "LXST signal value must be a non-negative integer"},
      {"signal above u32", "8100cf0000000100000000", {}, 0, "LXST signal value must be a non-negative integer"},
      {"a string in the signal array", "810092 04a161", {}, 0, "LXST signal value must be a non-negative integer"},
      {"key 1 as a string", "8101a3616263", {}, 0, "LXST field 0x01 has invalid value type"},
      {"key 1 array with an integer", "810192c4020101 05", {}, 0, "LXST field 0x01 has invalid value type"},
      {"codec 0x03", "8101c40103", {}, 0, "unknown LXST codec id 0x03"},
      {"codec 0xff", "8101c401ff", {}, 0, "LXST codec Null is not transmittable as a media frame"},
      {"an empty bin", "8101c400", {}, 0, "LXST frame must contain a codec header byte"},
      {"root array", "9100", {}, 0, "LXST packet root must be a msgpack map"},
      {"negative key", "81ff04", {}, 0, "LXST field key must be a non-negative integer"},
      {"key 256", "81cd010004", {}, 0, "LXST field key must be a non-negative integer"},
      {"string key", "81a13004", {}, 0, "LXST field key must be a non-negative integer"},
      {"truncated", "8100", {}, 0, "msgpack decode error: unexpected end of data"},
      {"bin claiming 4 GB", "8101c6ffffffff01", {}, 0, "msgpack decode error: unexpected end of data"},
      {"array claiming 4 billion items", "8100ddffffffff", {}, 0, "msgpack decode error: unexpected end of data"},
      {"reserved marker", "c1", {}, 0, "msgpack decode error: invalid MessagePack marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string compact = c.input;
    // Spaces in the inputs only set off the part of interest and must go before the hex is parsed.
    std::erase(compact, ' ');
    auto decoded = decode_lxst_packet(hex(compact));
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(decoded->signals, c.signals);
      EXPECT_EQ(decoded->frames.size(), c.frames);
    } else {
      // Has to stop the test here, because error() may not be called on a result that holds a
      // value.
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message(), c.error);
    }
  }
}

TEST(LxstPacket, NestingIsBoundedAt1024Levels) {
  // Key 9 holds arrays nested to the given depth, counting the root map as one level.
  const auto nested = [](size_t levels) {
    ByteVec bytes = {0x81, 0x09};
    // With the map as the first level, levels - 1 one-element arrays remain. For 1024 that is 1023
    // bytes of 0x91, and the innermost integer adds no level.
    bytes.insert(bytes.end(), levels - 1, 0x91);
    bytes.push_back(0x00);
    return bytes;
  };
  // Key 9 would merely be skipped in the walk, so a refusal here comes from the shape check, which
  // covers ignored fields too.
  EXPECT_TRUE(decode_lxst_packet(nested(1024)));
  auto refused = decode_lxst_packet(nested(1025));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "msgpack decode error: depth limit exceeded");
}

TEST(LxstPacket, BytesAfterTheFirstValueAreNotExamined) {
  // The first value ends after 04. The table above shows c1 refused as a leading marker, so
  // success here means the tail was not parsed.
  auto decoded = decode_lxst_packet(hex("810004c1c1c1"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->signals, (std::vector<LxstSignal>{LxstSignal::status(CallStatus::Ringing)}));
}

TEST(LxstPacket, HostileInputIsRefusedWithoutACrash) {
  // Mutations, truncations and random bytes around valid packets; the sanitizers catch any
  // read past the input or any oversized allocation.
  std::vector<ByteVec> seeds = {hex("81009202cd013f"), hex("810192c40201aac40301bbcc"),
                                *encode_lxst_packet(opus_frames({ByteVec(120, 0x5A)}))};
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(95);
  size_t accepted = 0;
  for (const ByteVec& seed : seeds) {
    // The bound is inclusive: the cuts run from empty input to the full seed, which is valid.
    for (size_t cut = 0; cut <= seed.size(); ++cut) {
      accepted += decode_lxst_packet(ByteSpan(seed).first(cut)).has_value();
    }
    for (int round = 0; round < 3000; ++round) {
      ByteVec mutated = seed;
      const int flips = 1 + static_cast<int>(rng() % 4);
      // Positions may repeat and a new byte may equal the old one, so up to four bytes change.
      for (int i = 0; i < flips; ++i) mutated[rng() % mutated.size()] = static_cast<uint8_t>(rng());
      accepted += decode_lxst_packet(mutated).has_value();
    }
  }
  for (int round = 0; round < 3000; ++round) {
    ByteVec random(rng() % 64);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    accepted += decode_lxst_packet(random).has_value();
  }
  // Keeps the test from passing with a decoder that refuses everything.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace lxst
