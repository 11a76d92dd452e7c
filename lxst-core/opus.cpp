/*
 * Converts between audio frames and Opus packets for the profiles that use Opus. The builders work
 * out once how a profile's frame divides into Opus frames and store the sizes in the encoder or
 * decoder, and the per-frame functions rely on them. A frame that libopus takes whole is coded
 * directly; a longer one is coded in 20 ms pieces that are joined into, or split out of, one code
 * 3 packet. Codec state carries over between frames, so they must go through in order, and the
 * reused buffers mean that one encoder or decoder serves one caller at a time.
 */
#include "lxst-core/opus.hpp"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace lxst {

// The two numbers change meaning with the kind. For the mismatches the first is what the frame had
// and the second what the profile needs; for a duration they are the rate and the sample count.
std::string OpusCodecError::message() const {
  switch (kind) {
    case Kind::ProfileNotOpus:
      return fmt::format("profile {} does not use Opus", profile_name(profile));
    case Kind::ChannelMismatch:
      return fmt::format("Opus frame channel count {} does not match profile channel count {}", first, second);
    case Kind::SampleCountMismatch:
      return fmt::format("Opus frame sample count {} does not match profile sample count {}", first, second);
    case Kind::UnsupportedDuration:
      return fmt::format("Opus frame duration is not supported by the current encoder: {} Hz / {} samples", first,
                         second);
    case Kind::InvalidCodec:
      return fmt::format("invalid Opus frame codec {}", codec_name(codec));
    case Kind::SubframeTooLong:
      return fmt::format("Opus subframe payload length {} exceeds the supported packet length encoding", first);
    case Kind::UnsupportedLayout:
      return "Opus encoder returned an unsupported subpacket layout";
    case Kind::MalformedPacket:
      return "malformed Opus packet: " + text;
    case Kind::Codec:
      return "Opus codec error: " + text;
    case Kind::Wire:
      return "LXST wire error: " + wire.message();
  }
  return {};
}

// libopus allocates these states, so they must be released by its own destroy functions rather
// than by delete.
void OpusStateDeleter::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
void OpusStateDeleter::operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }

namespace {

using OpusErrorKind = OpusCodecError::Kind;

// The rate is the one the encoder runs at, which can differ from the profile's audio rate. The
// bitrate is in bits per second and later fixes the byte budget of a frame.
struct OpusProfileSettings {
  uint32_t opus_rate;
  int32_t bandwidth;
  int32_t bitrate;
};

OpusProfileSettings opus_settings(LxstProfile profile) {
  switch (profile) {
    case LxstProfile::QualityHigh:
      return {48000, OPUS_BANDWIDTH_FULLBAND, 16000};
    case LxstProfile::QualityMax:
      return {48000, OPUS_BANDWIDTH_FULLBAND, 32000};
    // Takes in every profile not named above, including ones that don't use Opus, so callers have
    // to rule those out first.
    default:
      return {16000, OPUS_BANDWIDTH_WIDEBAND, 8000};
  }
}

OpusCodecError codec_error(int code) { return OpusCodecError::codec_message(opus_strerror(code)); }

// Sizes per channel, given both at the profile's audio rate and at the Opus rate. In a finished
// layout, subframes times either subframe size equals the matching frame size.
struct FrameLayout {
  uint32_t frame_samples = 0;
  uint32_t opus_frame_samples = 0;
  uint32_t subframes = 1;
  uint32_t subframe_samples = 0;
  uint32_t opus_subframe_samples = 0;
};

// How a frame of the profile splits into Opus frames at `opus_rate`: whole when the Opus frame
// is a 10 or 20 ms frame, else into 20 ms subframes.
std::expected<FrameLayout, OpusCodecError> frame_layout(LxstProfile profile, uint32_t opus_rate) {
  const uint32_t rate = profile_audio_rate(profile);
  FrameLayout layout;
  layout.frame_samples = profile_frame_samples(profile);
  // Multiplied in 64 bits so that samples times rate cannot overflow before the division.
  const uint64_t scaled = uint64_t{layout.frame_samples} * opus_rate;
  const auto unsupported = OpusCodecError::of(OpusErrorKind::UnsupportedDuration, opus_rate, scaled / rate);
  // The frame must convert to a whole number of samples. For instance, 1440 samples at 24000 Hz
  // become 1440 * 16000 / 24000 = 960 at 16000 Hz.
  if (scaled % rate != 0 || scaled == 0) return std::unexpected(unsupported);
  layout.opus_frame_samples = static_cast<uint32_t>(scaled / rate);
  // Asks whether the frame divides one second evenly. At 16000 Hz, 320 samples do (50 a second),
  // and so do 640 (25 a second), but 960 do not and go on to be split.
  if (opus_rate % layout.opus_frame_samples == 0) {
    layout.subframe_samples = layout.frame_samples;
    layout.opus_subframe_samples = layout.opus_frame_samples;
    return layout;
  }
  // One fiftieth of a second is 20 ms: 320 samples at 16000 Hz, so a frame of 960 makes three
  // subframes.
  const uint32_t sub = opus_rate / 50;
  if (opus_rate % 50 != 0 || sub == 0 || layout.opus_frame_samples % sub != 0 || sub > layout.opus_frame_samples) {
    return std::unexpected(unsupported);
  }
  layout.subframes = layout.opus_frame_samples / sub;
  layout.opus_subframe_samples = sub;
  // The split must come out even at the audio rate as well, or the pieces could not be cut from
  // the input: 1440 samples over three subframes give 480 apiece.
  if (layout.frame_samples % layout.subframes != 0) return std::unexpected(unsupported);
  layout.subframe_samples = layout.frame_samples / layout.subframes;
  return layout;
}

}  // namespace

std::expected<LxstOpusEncoder, OpusCodecError> build_opus_encoder(LxstProfile profile, const base::Hash16& link_id) {
  if (!profile_uses_opus(profile)) return std::unexpected(OpusCodecError::not_opus(profile));
  const OpusProfileSettings settings = opus_settings(profile);
  auto layout = frame_layout(profile, settings.opus_rate);
  if (!layout) return std::unexpected(layout.error());
  if (settings.opus_rate != 16000 && settings.opus_rate != 48000) {
    return std::unexpected(OpusCodecError::codec_message("Invalid sampling rate"));
  }
  LxstOpusEncoder encoder;
  encoder.channels = profile_channels(profile);
  int status = OPUS_OK;
  // Ownership is taken before the status is looked at, so each error return from here on frees the
  // encoder.
  encoder.opus.reset(opus_encoder_create(static_cast<opus_int32>(settings.opus_rate), encoder.channels,
                                         OPUS_APPLICATION_VOIP, &status));
  if (status != OPUS_OK || !encoder.opus) return std::unexpected(codec_error(status));
  OpusEncoder* opus = encoder.opus.get();
  // The whole list is evaluated before the loop starts, so all the settings are applied and the
  // first failure among them is reported.
  for (int result : {opus_encoder_ctl(opus, OPUS_SET_BANDWIDTH(settings.bandwidth)),
                     opus_encoder_ctl(opus, OPUS_SET_BITRATE(settings.bitrate)),
                     opus_encoder_ctl(opus, OPUS_SET_COMPLEXITY(9)),
                     opus_encoder_ctl(opus, OPUS_SET_PACKET_LOSS_PERC(0)),
                     opus_encoder_ctl(opus, OPUS_SET_INBAND_FEC(0)), opus_encoder_ctl(opus, OPUS_SET_VBR(1))}) {
    if (result != OPUS_OK) return std::unexpected(codec_error(result));
  }
  encoder.frame_samples = layout->frame_samples;
  encoder.subframes = layout->subframes;
  encoder.subframe_samples = layout->subframe_samples;
  encoder.opus_frame_samples = layout->opus_frame_samples;
  encoder.opus_subframe_samples = layout->opus_subframe_samples;
  const uint64_t bits = uint64_t(settings.bitrate) * profile_frame_ms(profile);
  // Bits per second times milliseconds is a thousand times the bits, so dividing by 8000 gives
  // bytes, and adding 7999 rounds up. At 8000 bit/s and 60 ms, 480000 / 8000 = 60 bytes. With
  // variable bitrate on, this is the ceiling for a frame, not its usual size.
  encoder.budget = static_cast<size_t>((bits + 7999) / 8000);
  encoder.link_id = link_id;
  encoder.profile = profile;
  return encoder;
}

std::expected<LxstOpusDecoder, OpusCodecError> build_opus_decoder(LxstProfile profile, const base::Hash16& link_id) {
  if (!profile_uses_opus(profile)) return std::unexpected(OpusCodecError::not_opus(profile));
  const uint32_t rate = profile_audio_rate(profile);
  // The decoder runs at the profile's audio rate, whatever rate the encoder used, because Opus can
  // decode to any rate it supports. The output then needs no resampling.
  auto layout = frame_layout(profile, rate);
  if (!layout) return std::unexpected(layout.error());
  if (rate != 24000 && rate != 48000) return std::unexpected(OpusCodecError::codec_message("Invalid sampling rate"));
  LxstOpusDecoder decoder;
  decoder.channels = profile_channels(profile);
  int status = OPUS_OK;
  decoder.opus.reset(opus_decoder_create(static_cast<opus_int32>(rate), decoder.channels, &status));
  if (status != OPUS_OK || !decoder.opus) return std::unexpected(codec_error(status));
  decoder.frame_samples = layout->frame_samples;
  // Must agree with the sender's number of subframes, since the parser rejects a code 3 packet
  // with a different count.
  decoder.subframes = layout->subframes;
  decoder.subframe_samples = layout->subframe_samples;
  decoder.link_id = link_id;
  decoder.profile = profile;
  return decoder;
}

// Stretches or shrinks interleaved audio to a new length by drawing straight lines between
// neighbouring samples. The input must hold in_frames times channels values and must not lie in
// `out`, which is overwritten.
void resample_linear_into(std::span<const float> samples, size_t in_frames, size_t out_frames, size_t channels,
                          std::vector<float>& out) {
  if (in_frames == out_frames) {
    out.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(in_frames * channels));
    return;
  }
  out.assign(out_frames * channels, 0.0f);
  if (in_frames == 0 || out_frames == 0) return;
  // One input frame has no neighbour to blend with, so it is repeated.
  if (in_frames == 1) {
    for (size_t i = 0; i < out_frames; ++i) std::copy_n(samples.begin(), channels, out.begin() + i * channels);
    return;
  }
  const double step = static_cast<double>(in_frames) / static_cast<double>(out_frames);
  const double last = static_cast<double>(in_frames - 1);
  for (size_t i = 0; i < out_frames; ++i) {
    // Lines up the centres of input and output samples. Going from 3 frames to 2, the step is 1.5
    // and the positions are 0.25 and 1.75. Going from 2 to 4, the first falls at -0.25 and the
    // last at 1.25, and the clamp pulls them back to 0 and 1.
    const double position = std::clamp(step * (static_cast<double>(i) + 0.5) - 0.5, 0.0, last);
    const auto left = static_cast<size_t>(position);
    const auto t = static_cast<float>(position - static_cast<double>(left));
    // At the last input frame the right neighbour is that frame itself, which keeps the read
    // inside the input.
    const size_t right = std::min(left + 1, in_frames - 1);
    for (size_t c = 0; c < channels; ++c) {
      const float a = samples[left * channels + c];
      const float b = samples[right * channels + c];
      out[i * channels + c] = (b - a) * t + a;
    }
  }
}

std::vector<float> resample_linear(std::span<const float> samples, size_t in_frames, size_t out_frames,
                                   size_t channels) {
  std::vector<float> out;
  resample_linear_into(samples, in_frames, out_frames, channels, out);
  return out;
}

namespace {

// Also the most that the two-byte length below can express: 255 + 4 * 255 = 1275.
constexpr size_t kMaxFrameLength = 1275;

void append_frame_length(base::ByteVec& out, size_t length) {
  if (length < 252) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  // The first byte carries the remainder by four and the second the rest in steps of four. A
  // length of 300 gives 252 and (300 - 252) / 4 = 12, read back as 252 + 4 * 12.
  const auto first = static_cast<uint8_t>(252 + (length & 3));
  out.push_back(first);
  out.push_back(static_cast<uint8_t>((length - first) / 4));
}

}  // namespace

// Writes the TOC, a count byte, the lengths of all frames but the last, then the frame data. The
// count has six bits, so callers must pass at most 63 frames, and they must all share the
// configuration in the TOC.
std::expected<base::ByteVec, OpusCodecError> pack_code3_packet(uint8_t toc, std::span<const base::ByteSpan> frames) {
  size_t total = 2;
  for (base::ByteSpan frame : frames) {
    if (frame.size() > kMaxFrameLength) return std::unexpected(OpusCodecError::of(OpusErrorKind::SubframeTooLong, frame.size()));
    // Allows two bytes for each length, so the reserved size is an upper bound.
    total += frame.size() + 2;
  }
  base::ByteVec out;
  out.reserve(total);
  out.push_back(static_cast<uint8_t>(toc | 0x03));
  // The high bit marks frames of differing sizes, which is what makes the lengths necessary.
  out.push_back(static_cast<uint8_t>(0x80 | frames.size()));
  // The last length is left out because the reader gets it from what remains.
  for (size_t i = 0; i + 1 < frames.size(); ++i) append_frame_length(out, frames[i].size());
  for (base::ByteSpan frame : frames) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

// Splits a code 3 packet into its frames without copying, so the spans are valid as long as the
// payload is. A packet of another code, an empty one, or a profile with a single frame is handed
// back for libopus to decode whole.
std::expected<Code3Frames, OpusCodecError> parse_code3_packet(base::ByteSpan payload, uint32_t expected_frames) {
  Code3Frames result;
  if (expected_frames < 2 || payload.empty() || (payload[0] & 0x03) != 3) {
    result.decode_whole = true;
    return result;
  }
  const auto malformed = [](const char* reason) { return std::unexpected(OpusCodecError::malformed(reason)); };
  const size_t size = payload.size();
  if (size < 2) return malformed("code 3 packet is too short");
  const uint8_t count_byte = payload[1];
  const uint32_t count = count_byte & 0x3F;
  // From here the count equals an expected number of at least 2, so the division further down has
  // no zero divisor.
  if (count != expected_frames) return malformed("code 3 frame count does not match the active profile");
  size_t position = 2;
  size_t end = size;
  if (count_byte & 0x40) {
    size_t padding = 0;
    size_t last = 0;
    while (true) {
      if (position >= size) return malformed("padding exceeds packet");
      const uint8_t byte = payload[position];
      last = position++;
      // A byte of 255 means 254 bytes of padding and another length byte to follow. The bytes 255
      // and 10 therefore stand for 264 bytes, found at the end of the packet.
      if (byte == 255) {
        padding += 254;
        continue;
      }
      padding += byte;
      break;
    }
    // Checked before the subtraction, which would wrap round. The check after it stops the padding
    // from covering its own length bytes.
    if (padding > size) return malformed("padding exceeds packet");
    end = size - padding;
    if (last >= end) return malformed("padding exceeds payload");
  }
  result.frames.reserve(count);
  if (count_byte & 0x80) {
    // The six-bit count cannot exceed 63, so 64 places are enough.
    size_t lengths[64];
    size_t declared = 0;
    for (uint32_t i = 0; i + 1 < count; ++i) {
      if (position >= size) return malformed("missing frame length");
      size_t length = payload[position++];
      if (length >= 252) {
        if (position >= size) return malformed("truncated frame length");
        length += size_t{4} * payload[position++];
      }
      lengths[i] = length;
      declared += length;
    }
    // The length bytes were bounded by the whole packet, so they may have run into the padding.
    // Ruling that out also keeps the next subtraction from wrapping.
    if (position > end) return malformed("payload cursor exceeds packet");
    if (declared > end - position) return malformed("declared frame lengths exceed packet payload");
    for (uint32_t i = 0; i + 1 < count; ++i) {
      result.frames.push_back(payload.subspan(position, lengths[i]));
      position += lengths[i];
    }
    // The last frame takes all that is left before the padding, which may be nothing.
    result.frames.push_back(payload.subspan(position, end - position));
    return result;
  }
  const size_t left = end - position;
  // Without the size flag all frames are equally long, so 90 bytes for three frames are 30 apiece
  // and 91 are an error.
  if (left % count != 0) return malformed("CBR code 3 payload is not evenly divisible");
  if (left == 0) return malformed("CBR code 3 payload is empty");
  const size_t share = left / count;
  for (uint32_t i = 0; i < count; ++i) result.frames.push_back(payload.subspan(position + i * share, share));
  return result;
}

// Both checks come before libopus is called, so a frame of the wrong shape leaves the codec state
// as it was.
std::expected<MediaFrame, OpusCodecError> encode_opus_frame(LxstOpusEncoder& encoder, const AudioFrame& frame) {
  if (frame.channels() != encoder.channels) {
    return std::unexpected(OpusCodecError::of(OpusErrorKind::ChannelMismatch, frame.channels(), encoder.channels));
  }
  if (frame.samples_per_channel() != encoder.frame_samples) {
    return std::unexpected(OpusCodecError::of(OpusErrorKind::SampleCountMismatch, frame.samples_per_channel(), encoder.frame_samples));
  }
  const size_t channels = encoder.channels;
  const std::span<const float> samples = frame.samples();
  // Input at the Opus rate: the frame itself, or the resampler's buffer.
  const auto opus_input = [&](std::span<const float> part, size_t in_frames, size_t out_frames) {
    // When resampling is needed, the pointer refers to a buffer that the next call overwrites, so
    // it must be used at once.
    if (in_frames == out_frames) return part.data();
    resample_linear_into(part, in_frames, out_frames, channels, encoder.resampled);
    return static_cast<const float*>(encoder.resampled.data());
  };

  if (encoder.subframes < 2) {
    if (encoder.budget == 0) return std::unexpected(OpusCodecError::codec_message("Output buffer too small"));
    const float* input = opus_input(samples, encoder.frame_samples, encoder.opus_frame_samples);
    MediaFrame media{LxstCodec::Opus, base::ByteVec(encoder.budget)};
    const opus_int32 written =
        opus_encode_float(encoder.opus.get(), input, static_cast<int>(encoder.opus_frame_samples), media.data.data(),
                          static_cast<opus_int32>(encoder.budget));
    if (written < 0) return std::unexpected(codec_error(written));
    // The buffer was made as large as the budget; it is cut to what libopus wrote.
    media.data.resize(static_cast<size_t>(written));
    return media;
  }

  const size_t subframes = encoder.subframes;
  // The joined packet spends subframes + 1 bytes on its own: TOC, count, and one length byte for
  // each subframe but the last. A budget of 60 with three subframes leaves 56 for audio, shared
  // out as 19, 19 and 18.
  if (encoder.budget < subframes + 1) return std::unexpected(OpusCodecError::of(OpusErrorKind::UnsupportedLayout));
  const size_t left = encoder.budget - (subframes + 1);
  const size_t base_share = left / subframes;
  const size_t extra = left % subframes;
  // Each subframe's packet lands at its own place in the scratch buffer: TOC, then its data.
  encoder.scratch.resize(encoder.budget + subframes);
  // These spans point into the scratch buffer, so it must not be resized until the packet has been
  // put together.
  base::ByteSpan parts[64];
  size_t offset = 0;
  uint8_t toc = 0;
  for (size_t i = 0; i < subframes; ++i) {
    const size_t share = base_share + (i < extra ? 1 : 0);
    const std::span<const float> part =
        samples.subspan(i * encoder.subframe_samples * channels, encoder.subframe_samples * channels);
    const float* input = opus_input(part, encoder.subframe_samples, encoder.opus_subframe_samples);
    uint8_t* out = encoder.scratch.data() + offset;
    // The extra byte is for the subframe's own TOC, which does not go into the joined packet.
    const opus_int32 written = opus_encode_float(encoder.opus.get(), input,
                                                 static_cast<int>(encoder.opus_subframe_samples), out,
                                                 static_cast<opus_int32>(share + 1));
    if (written < 0) return std::unexpected(codec_error(written));
    // The low two bits must be 0, meaning one frame in the packet; otherwise what follows the TOC
    // would not be plain frame data. Ruling out zero bytes keeps the length below from wrapping.
    if (written == 0 || (out[0] & 0x03) != 0) return std::unexpected(OpusCodecError::of(OpusErrorKind::UnsupportedLayout));
    if (i == 0) toc = out[0];
    parts[i] = base::ByteSpan(out + 1, static_cast<size_t>(written) - 1);
    offset += static_cast<size_t>(written);
  }
  // The code bits are cleared here and set to 3 by the packer. It copies the data, so the scratch
  // buffer is free for the next frame.
  auto packet = pack_code3_packet(toc & 0xFC, std::span<const base::ByteSpan>(parts, subframes));
  if (!packet) return std::unexpected(packet.error());
  return MediaFrame{LxstCodec::Opus, std::move(*packet)};
}

std::expected<AudioFrame, OpusCodecError> decode_opus_frame(LxstOpusDecoder& decoder, const MediaFrame& frame) {
  if (frame.codec != LxstCodec::Opus) return std::unexpected(OpusCodecError::invalid_codec(frame.codec));
  const size_t channels = decoder.channels;
  std::vector<float> pcm(size_t{decoder.frame_samples} * channels, 0.0f);
  auto frames = parse_code3_packet(frame.data, decoder.subframes);
  if (!frames) return std::unexpected(frames.error());
  if (frames->decode_whole) {
    // libopus takes a null pointer as a lost packet and fills the gap from its state, so an empty
    // frame still yields audio.
    const uint8_t* data = frame.data.empty() ? nullptr : frame.data.data();
    const int decoded = opus_decode_float(decoder.opus.get(), data, static_cast<opus_int32>(frame.data.size()),
                                          pcm.data(), static_cast<int>(decoder.frame_samples), 0);
    if (decoded < 0) return std::unexpected(codec_error(decoded));
    // A packet may hold less audio than a full frame, so the zeros after the decoded part are
    // dropped.
    pcm.resize(static_cast<size_t>(decoded) * channels);
  } else {
    // The parser returns split frames only for a packet with bytes in it, so the first byte
    // exists.
    const uint8_t toc = frame.data[0] & 0xFC;
    for (size_t i = 0; i < frames->frames.size(); ++i) {
      const base::ByteSpan part = frames->frames[i];
      // Puts the TOC back in front, with code 0, so that libopus sees an ordinary packet with one
      // frame.
      decoder.scratch.resize(part.size() + 1);
      decoder.scratch[0] = toc;
      std::copy(part.begin(), part.end(), decoder.scratch.begin() + 1);
      // The pieces go through the same decoder in order, each into its own stretch of the output.
      // Their number matches the decoder's subframes, so the last one ends where the buffer does.
      const int decoded = opus_decode_float(decoder.opus.get(), decoder.scratch.data(),
                                            static_cast<opus_int32>(decoder.scratch.size()),
                                            pcm.data() + i * decoder.subframe_samples * channels,
                                            static_cast<int>(decoder.subframe_samples), 0);
      if (decoded < 0) return std::unexpected(codec_error(decoded));
    }
  }
  auto audio = AudioFrame::create(std::move(pcm), decoder.channels);
  if (!audio) return std::unexpected(OpusCodecError::from_wire(audio.error()));
  return std::move(*audio);
}

}  // namespace lxst
