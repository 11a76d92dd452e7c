#pragma once
// Media profiles (audio rate, channels and frame duration of a call), the audio frame that
// microphones, speakers and codecs exchange, and the payload of a Raw media frame.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "lxst-core/packet.hpp"

namespace lxst {

enum class LxstProfile : uint8_t {
  BandwidthUltraLow = 0x10,
  BandwidthVeryLow = 0x20,
  BandwidthLow = 0x30,
  QualityMedium = 0x40,
  QualityHigh = 0x50,
  QualityMax = 0x60,
  LatencyUltraLow = 0x70,
  LatencyLow = 0x80,
};

// The profile a call uses when none was chosen.
inline constexpr LxstProfile kDefaultProfile = LxstProfile::QualityMedium;

// The profile with this id: 0x10 to 0x80 in steps of 0x10.
std::optional<LxstProfile> profile_from_id(uint32_t id);
// Index 0 to 7 in the profile tables.
size_t profile_index(LxstProfile profile);
// "QualityMedium", ...
std::string_view profile_name(LxstProfile profile);
uint32_t profile_audio_rate(LxstProfile profile);
uint8_t profile_channels(LxstProfile profile);
uint32_t profile_frame_ms(LxstProfile profile);
// Samples per channel in one frame at the audio rate.
uint32_t profile_frame_samples(LxstProfile profile);
// False for the three bandwidth profiles, which no codec here serves.
bool profile_uses_opus(LxstProfile profile);

inline constexpr uint8_t kMaxAudioChannels = 64;

// Channel-interleaved float samples; the sample count is always a multiple of the channels.
class AudioFrame {
 public:
  // Refuses 0 or more than 64 channels, then a sample count the channels do not divide.
  static std::expected<AudioFrame, LxstWireError> create(std::vector<float> samples, uint8_t channels);

  const std::vector<float>& samples() const { return samples_; }
  std::vector<float> take_samples() && { return std::move(samples_); }
  uint8_t channels() const { return channels_; }
  size_t samples_per_channel() const { return samples_.size() / channels_; }

  friend bool operator==(const AudioFrame&, const AudioFrame&) = default;

 private:
  AudioFrame(std::vector<float> samples, uint8_t channels) : samples_(std::move(samples)), channels_(channels) {}
  std::vector<float> samples_;
  uint8_t channels_ = 1;
};

// Raw sample formats: binary16, binary32, binary64, binary64 followed by 8 zero bytes.
inline constexpr uint8_t kRawFormatCount = 4;
// Bytes one sample takes in a Raw format (0 to 3).
size_t raw_sample_width(uint8_t format);

// IEEE 754 binary16 bits of `value`: round to nearest, ties to even; overflow to infinity;
// gradual underflow; NaN stays NaN.
uint16_t float_to_binary16(float value);

// The Raw media payload: header ((channels - 1) | format << 6) and the samples, little-endian.
// `format` is 0 to 3.
base::ByteVec encode_raw_payload(const AudioFrame& frame, uint8_t format);

}  // namespace lxst
