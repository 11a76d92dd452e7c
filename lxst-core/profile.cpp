/*
 * Answers questions about a media profile from tables, builds checked audio frames and turns them
 * into Raw payload bytes. A profile id becomes a table index by its high digit, and the lookups
 * share that index. Audio goes through AudioFrame::create, whose channel limit is what lets
 * encode_raw_payload fit the count into its header byte. Samples are then converted one at a time,
 * with binary16 rounded by hand.
 */
#include "lxst-core/profile.hpp"

#include <bit>
#include <cstring>

namespace lxst {

namespace {

// This table and the two below share one order, that of the ids; a new profile needs an entry in
// each, and the limit of 8 in profile_from_id raised.
constexpr std::string_view kProfileNames[] = {"BandwidthUltraLow", "BandwidthVeryLow", "BandwidthLow",
                                              "QualityMedium",     "QualityHigh",      "QualityMax",
                                              "LatencyUltraLow",   "LatencyLow"};
constexpr uint32_t kAudioRates[] = {8000, 8000, 8000, 24000, 48000, 48000, 24000, 24000};
constexpr uint32_t kFrameMs[] = {400, 320, 200, 60, 60, 60, 10, 20};

}  // namespace

std::optional<LxstProfile> profile_from_id(uint32_t id) {
  // Must come before the narrowing cast, which would turn 0x110 into the valid 0x10.
  if (id > 0xFF) return std::nullopt;
  // 0x10 to 0x80 in steps of 0x10: a rotation folds the step test and the range into one compare.
  const uint8_t index = std::rotr(static_cast<uint8_t>(id - 0x10), 4);
  // Id 0x40 gives 0x30, then index 3. Id 0x45 gives 0x35, rotated to 0x53, and id 0 wraps to 0xF0,
  // rotated to 0x0F; both are refused.
  if (index >= 8) return std::nullopt;
  return static_cast<LxstProfile>(id);
}

// Expects one of the named profiles, as the result indexes the tables unchecked: 0x40 gives 4 - 1
// = 3.
size_t profile_index(LxstProfile profile) { return (static_cast<size_t>(profile) >> 4) - 1; }
std::string_view profile_name(LxstProfile profile) { return kProfileNames[profile_index(profile)]; }
uint32_t profile_audio_rate(LxstProfile profile) { return kAudioRates[profile_index(profile)]; }
uint8_t profile_channels(LxstProfile profile) { return profile == LxstProfile::QualityMax ? 2 : 1; }
uint32_t profile_frame_ms(LxstProfile profile) { return kFrameMs[profile_index(profile)]; }
uint32_t profile_frame_samples(LxstProfile profile) {
  // Multiplying first keeps the division exact: 24000 * 60 / 1000 = 1440. The largest product,
  // 2,880,000, fits easily in 32 bits.
  return profile_audio_rate(profile) * profile_frame_ms(profile) / 1000;
}
// Relies on the enum order, with the bandwidth ids lowest.
bool profile_uses_opus(LxstProfile profile) { return profile >= LxstProfile::QualityMedium; }

std::expected<AudioFrame, LxstWireError> AudioFrame::create(std::vector<float> samples, uint8_t channels) {
  // Zero has to be refused before the modulo below divides by it.
  if (channels == 0 || channels > kMaxAudioChannels) {
    return std::unexpected(LxstWireError::of(LxstWireError::Kind::InvalidRawChannels, channels));
  }
  if (samples.size() % channels != 0) {
    return std::unexpected(LxstWireError::of(LxstWireError::Kind::RawSamplesNotDivisible, samples.size(), channels));
  }
  return AudioFrame(std::move(samples), channels);
}

size_t raw_sample_width(uint8_t format) { return size_t{2} << format; }

uint16_t float_to_binary16(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const uint32_t exponent = (bits >> 23) & 0xFF;
  uint32_t mantissa = bits & 0x7FFFFF;
  if (exponent == 0xFF) {
    // Infinity stays infinity; a NaN keeps its top payload bits and stays quiet.
    return sign | 0x7C00 | (mantissa != 0 ? 0x200 | (mantissa >> 13) : 0);
  }
  const int half_exponent = static_cast<int>(exponent) - 127 + 15;
  // Exponent 31 is reserved for infinity and NaN in binary16, so 65536 and above overflow here.
  if (half_exponent >= 31) return sign | 0x7C00;
  if (half_exponent <= 0) {
    // Below 2^-25 everything rounds to zero; 2^-25 itself is the tie that goes to even zero.
    if (half_exponent < -10) return sign;
    // The leading 1 is implicit in a normal float but must be explicit in a subnormal result.
    mantissa |= 0x800000;
    const int shift = 14 - half_exponent;
    uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    // For 3 * 2^-25 the shift is 23, leaving half = 1 and a rest of exactly halfway; 1 is odd, so
    // it becomes 2.
    if (rest > halfway || (rest == halfway && (half & 1))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = (static_cast<uint32_t>(half_exponent) << 10) | (mantissa >> 13);
  const uint32_t rest = mantissa & 0x1FFF;
  // A carry out of the mantissa raises the exponent, up to infinity: what the rules ask.
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;
  return static_cast<uint16_t>(sign | half);
}

namespace {

template <typename T>
void append_le(base::ByteVec& out, T bits) {
  // Shifting gives the low byte first on any host: 0x3800 goes out as 00 38.
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

}  // namespace

base::ByteVec encode_raw_payload(const AudioFrame& frame, uint8_t format) {
  base::ByteVec out;
  out.reserve(1 + frame.samples().size() * raw_sample_width(format));
  // Channels minus one, 0 to 63, fill the low six bits and the format the top two: stereo in
  // format 1 is 0x41.
  out.push_back(static_cast<uint8_t>((frame.channels() - 1) | (format << 6)));
  for (float sample : frame.samples()) {
    switch (format) {
      case 0:
        append_le(out, float_to_binary16(sample));
        break;
      case 1:
        append_le(out, std::bit_cast<uint32_t>(sample));
        break;
      // Formats 2 and 3 share the binary64 value.
      default:
        append_le(out, std::bit_cast<uint64_t>(static_cast<double>(sample)));
        if (format == 3) out.insert(out.end(), 8, 0);
        break;
    }
  }
  return out;
}

}  // namespace lxst
