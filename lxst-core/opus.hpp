#pragma once
// The Opus codec of a call: an encoder and a decoder configured from the media profile, the
// linear resampler that feeds the 16 kHz encoder of the 24 kHz profiles, and the code 3 packet
// that carries a 60 ms frame as three 20 ms Opus frames.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "lxst-core/packet.hpp"
#include "lxst-core/profile.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace lxst {

struct OpusCodecError {
  enum class Kind : uint8_t {
    ProfileNotOpus = 1,         // profile
    ChannelMismatch,            // first: the frame's channels, second: the profile's
    SampleCountMismatch,        // first: the frame's samples per channel, second: the profile's
    UnsupportedDuration,        // first: the Opus rate, second: the sample count
    InvalidCodec,               // codec
    SubframeTooLong,            // first: the length
    UnsupportedLayout,
    MalformedPacket,            // text: the reason
    Codec,                      // text: the codec's message
    Wire,                       // wire
  };
  Kind kind = Kind::Codec;
  std::string text;
  uint64_t first = 0;
  uint64_t second = 0;
  LxstProfile profile{};
  LxstCodec codec = LxstCodec::Null;
  LxstWireError wire;

  static OpusCodecError of(Kind kind, uint64_t first = 0, uint64_t second = 0) { return {kind, {}, first, second}; }
  static OpusCodecError malformed(std::string reason) { return {Kind::MalformedPacket, std::move(reason)}; }
  static OpusCodecError codec_message(std::string message) { return {Kind::Codec, std::move(message)}; }
  static OpusCodecError not_opus(LxstProfile profile) { return {Kind::ProfileNotOpus, {}, 0, 0, profile}; }
  static OpusCodecError invalid_codec(LxstCodec codec) { return {Kind::InvalidCodec, {}, 0, 0, {}, codec}; }
  static OpusCodecError from_wire(LxstWireError error) {
    return {Kind::Wire, {}, 0, 0, {}, LxstCodec::Null, std::move(error)};
  }

  // The display text.
  std::string message() const;
  friend bool operator==(const OpusCodecError&, const OpusCodecError&) = default;
};

// Owns an Opus encoder or decoder state.
struct OpusStateDeleter {
  void operator()(OpusEncoder* encoder) const;
  void operator()(OpusDecoder* decoder) const;
};

struct LxstOpusEncoder {
  std::unique_ptr<OpusEncoder, OpusStateDeleter> opus;
  uint32_t frame_samples = 0;          // per channel, at the audio rate
  uint32_t subframes = 1;              // Opus frames per media frame
  uint32_t subframe_samples = 0;       // per channel, at the audio rate
  uint32_t opus_frame_samples = 0;     // per channel, at the Opus rate
  uint32_t opus_subframe_samples = 0;  // per channel, at the Opus rate
  size_t budget = 0;                   // largest Opus packet, bytes
  uint8_t channels = 1;
  base::Hash16 link_id{};
  LxstProfile profile{};
  // Buffers reused from frame to frame.
  std::vector<float> resampled;
  base::ByteVec scratch;
};

struct LxstOpusDecoder {
  std::unique_ptr<OpusDecoder, OpusStateDeleter> opus;
  uint32_t frame_samples = 0;
  uint32_t subframes = 1;
  uint32_t subframe_samples = 0;
  uint8_t channels = 1;
  base::Hash16 link_id{};
  LxstProfile profile{};
  base::ByteVec scratch;
};

std::expected<LxstOpusEncoder, OpusCodecError> build_opus_encoder(LxstProfile profile, const base::Hash16& link_id);
std::expected<LxstOpusDecoder, OpusCodecError> build_opus_decoder(LxstProfile profile, const base::Hash16& link_id);

// One media frame of the encoder's profile as an Opus media frame: a single Opus packet, or for
// the 60 ms profiles a code 3 packet of three 20 ms frames.
std::expected<MediaFrame, OpusCodecError> encode_opus_frame(LxstOpusEncoder& encoder, const AudioFrame& frame);
// The audio of an Opus media frame: at most one frame of the decoder's profile.
std::expected<AudioFrame, OpusCodecError> decode_opus_frame(LxstOpusDecoder& decoder, const MediaFrame& frame);

// Interleaved frames resampled from `in_frames` to `out_frames` by linear interpolation.
std::vector<float> resample_linear(std::span<const float> samples, size_t in_frames, size_t out_frames,
                                   size_t channels);
// The same into `out` (resized), for callers that keep the buffer.
void resample_linear_into(std::span<const float> samples, size_t in_frames, size_t out_frames, size_t channels,
                          std::vector<float>& out);

// A code 3 VBR packet: `toc` with its code bits set to 3, the count byte 0x80 + frames, the
// lengths of all frames but the last, then the frames' data. Lengths of 1276 or more are refused.
std::expected<base::ByteVec, OpusCodecError> pack_code3_packet(uint8_t toc, std::span<const base::ByteSpan> frames);

// What the decoder does with a payload when it expects `expected_frames` frames per packet.
struct Code3Frames {
  bool decode_whole = false;          // not a code 3 packet of several frames: decode as it is
  std::vector<base::ByteSpan> frames; // otherwise the frames, pointing into the payload
};
std::expected<Code3Frames, OpusCodecError> parse_code3_packet(base::ByteSpan payload, uint32_t expected_frames);

}  // namespace lxst
