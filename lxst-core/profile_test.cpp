/*
 * Checks the profile tables, the rules for building an audio frame, the byte layout of Raw
 * payloads and the rounding of binary16 values. Expected numbers are mostly written out by hand,
 * so they do not repeat the code's own arithmetic. The conversion is also compared with the
 * compiler's over many random bit patterns.
 */
#include "lxst-core/profile.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/bytes.hpp"

namespace lxst {
namespace {

TEST(LxstProfile, OnlyTheEightSteppedIdsAreProfiles) {
  // Runs past one byte so that ids such as 0x110, whose low byte is a valid id, are seen to be
  // refused.
  for (uint32_t id = 0; id < 0x200; ++id) {
    const bool expected = id >= 0x10 && id <= 0x80 && id % 0x10 == 0;
    EXPECT_EQ(profile_from_id(id).has_value(), expected) << id;
  }
  struct Row {
    LxstProfile profile;
    std::string_view name;
    uint32_t rate;
    uint8_t channels;
    // Per channel, so QualityMax expects the same 2880 as QualityHigh although it is stereo.
    uint32_t samples;
  };
  const Row rows[] = {
      {LxstProfile::BandwidthUltraLow, "BandwidthUltraLow", 8000, 1, 3200},
      {LxstProfile::BandwidthVeryLow, "BandwidthVeryLow", 8000, 1, 2560},
      {LxstProfile::BandwidthLow, "BandwidthLow", 8000, 1, 1600},
      {LxstProfile::QualityMedium, "QualityMedium", 24000, 1, 1440},
      {LxstProfile::QualityHigh, "QualityHigh", 48000, 1, 2880},
      {LxstProfile::QualityMax, "QualityMax", 48000, 2, 2880},
      {LxstProfile::LatencyUltraLow, "LatencyUltraLow", 24000, 1, 240},
      {LxstProfile::LatencyLow, "LatencyLow", 24000, 1, 480},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(profile_name(row.profile), row.name);
    EXPECT_EQ(profile_audio_rate(row.profile), row.rate);
    EXPECT_EQ(profile_channels(row.profile), row.channels);
    EXPECT_EQ(profile_frame_samples(row.profile), row.samples);
  }
}

TEST(AudioFrame, KeepsItsChannelInvariant) {
  struct Case {
    size_t samples;
    uint8_t channels;
    std::string error;
  };
  // 65 samples divide evenly among 65 channels, so only the channel limit can refuse that row. An
  // empty frame is accepted, since 0 is a multiple of any channel count.
  const Case cases[] = {
      {4, 0, "invalid raw channel count 0; expected 1..=64"},
      {65, 65, "invalid raw channel count 65; expected 1..=64"},
      {5, 2, "raw sample count 5 is not divisible by channel count 2"},
      {2 * 2880, 2, ""},
      {128, 64, ""},
      {0, 1, ""},
  };
  for (const Case& c : cases) {
    auto frame = AudioFrame::create(std::vector<float>(c.samples), c.channels);
    if (c.error.empty()) {
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->samples_per_channel(), c.samples / c.channels);
    } else {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().message(), c.error);
    }
  }
}

TEST(RawPayload, LaysOutHeaderAndSamplesPerFormat) {
  auto frame = *AudioFrame::create({0.5f, -1.0f, 0.25f, 2.0f}, 2);
  // One header byte plus four samples of 2, 4, 8 or 16 bytes.
  const size_t lengths[] = {9, 17, 33, 65};
  for (uint8_t format = 0; format < kRawFormatCount; ++format) {
    const base::ByteVec payload = encode_raw_payload(frame, format);
    EXPECT_EQ(payload.size(), lengths[format]);
    // The low bits hold channels minus one, here 1.
    EXPECT_EQ(payload[0], 0x01 | (format << 6));
  }
  const base::ByteVec f32 = encode_raw_payload(frame, 1);
  EXPECT_EQ(f32[0], 0x41);
  // 0.5f is 0x3F000000 and -1.0f is 0xBF800000, each written low byte first.
  EXPECT_EQ(base::to_hex(base::ByteSpan(f32).subspan(1, 8)), "0000003f000080bf");
  const base::ByteVec f16 = encode_raw_payload(frame, 0);
  // The header, then 0x3800, 0xBC00, 0x3400 and 0x4000 with their bytes swapped.
  EXPECT_EQ(base::to_hex(f16), "01" "0038" "00bc" "0034" "0040");
  const base::ByteVec padded = encode_raw_payload(frame, 3);
  // 0.5 as a binary64 is 0x3FE0000000000000; the eight zero bytes after it are the padding of
  // format 3.
  EXPECT_EQ(base::to_hex(base::ByteSpan(padded).subspan(1, 16)), "000000000000e03f0000000000000000");
  // With no samples only the header remains: 63 for 64 channels, plus 2 << 6, is 0xBF.
  EXPECT_EQ(encode_raw_payload(*AudioFrame::create({}, 64), 2), base::ByteVec{0xBF});
}

TEST(RawPayload, Binary16FollowsTheIeeeRules) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    uint16_t bits;
  };
  // Expected values are bit patterns, so -0.0 is told apart from 0.0. Near 1.0 neighbouring halves
  // lie 2^-10 apart, which makes 1 + 2^-11 an exact tie.
  const Case cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {65504.0f, 0x7BFF},                              // the largest finite half
      {65520.0f, 0x7C00},                              // halfway above it: ties to even, infinity
      {65519.99f, 0x7BFF},
      {1e9f, 0x7C00},
      {-inf, 0xFC00},
      {1.0f + 0x1p-11f, 0x3C00},                       // tie, even stays
      {1.0f + 3 * 0x1p-11f, 0x3C02},                   // tie, odd rounds up
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},            // past the tie
      {0x1p-14f, 0x0400},                              // smallest normal
      {0x1p-24f, 0x0001},                              // smallest subnormal
      {0x1p-25f, 0x0000},                              // tie between 0 and it: even zero
      {0x1.8p-25f, 0x0001},
      {3 * 0x1p-25f, 0x0002},                          // 1.5 units: tie, rounds to even 2
      {0x1p-30f, 0x0000},
      {-0x1p-24f, 0x8001},
      {0x1.ffcp-15f, 0x0400},                          // a subnormal tie rounding up into the normals
  };
  for (const Case& c : cases) EXPECT_EQ(float_to_binary16(c.value), c.bits) << c.value;
  const uint16_t nan = float_to_binary16(std::numeric_limits<float>::quiet_NaN());
  // A NaN needs all exponent bits set and a nonzero mantissa; the exact payload is left open.
  EXPECT_EQ(nan & 0x7C00, 0x7C00);
  EXPECT_NE(nan & 0x03FF, 0);
  // Payload 1 is shifted out entirely, so only the quiet bit keeps this value from becoming
  // infinity.
  EXPECT_NE(float_to_binary16(std::bit_cast<float>(0x7F800001u)) & 0x03FF, 0);  // a low-payload NaN

  // The compiler's own conversion as an independent check over many values.
  std::mt19937 rng(16);
  // Random bit patterns, unlike random numbers in a range, also reach subnormals and both overflow
  // ends.
  for (int i = 0; i < 200000; ++i) {
    const float value = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    // NaNs are left to the checks above, which do not require a particular payload.
    if (std::isnan(value)) continue;
    const auto expected = std::bit_cast<uint16_t>(static_cast<_Float16>(value));
    ASSERT_EQ(float_to_binary16(value), expected) << value;
  }
}

}  // namespace
}  // namespace lxst
