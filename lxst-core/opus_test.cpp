/*
 * Exercises the call's Opus codec in both directions and, separately, the resampler and the code 3
 * packet functions it relies on. Generated tones and noise go through an encoder and a decoder
 * built for the same profile, and the result is judged by packet size, sample count and spectrum.
 * Packet functions are checked against hand-built bytes, and then against libopus's own parser,
 * decoder and repacketizer. Encoders and decoders carry state from frame to frame, so frames must
 * be fed in order, and a pair that should start clean is built anew. The random generators have
 * fixed seeds, so a failing run repeats exactly.
 */
#include "lxst-core/opus.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace lxst {
namespace {

// Both ends of every codec pair get this same link id; no check here reads it back.
constexpr base::Hash16 kLink{0x11, 0x22};

// A sine of `hz` at `rate`, continuing from sample `start` of the same tone.
AudioFrame tone(LxstProfile profile, double hz, size_t start = 0, float amplitude = 0.5f) {
  // The count is per channel at the audio rate, not the Opus rate, because encoding does its own
  // resampling.
  const uint32_t rate = profile_audio_rate(profile);
  const uint8_t channels = profile_channels(profile);
  const uint32_t count = profile_frame_samples(profile);
  std::vector<float> samples(size_t{count} * channels);
  for (size_t i = 0; i < count; ++i) {
    // The phase comes from the absolute index start + i, so passing i * frame_samples gives
    // consecutive frames without a jump at the seam. A jump would spread energy over the spectrum
    // and lower the measured ratio.
    const auto value = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(start + i) / rate));
    for (size_t c = 0; c < channels; ++c) samples[i * channels + c] = value;
  }
  return *AudioFrame::create(std::move(samples), channels);
}

AudioFrame noise(LxstProfile profile, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
  std::vector<float> samples(size_t{profile_frame_samples(profile)} * profile_channels(profile));
  for (float& s : samples) s = dist(rng);
  return *AudioFrame::create(std::move(samples), profile_channels(profile));
}

// The energy of each frequency bin of the first channel over a Hann window, bins 1 to n/2 - 1.
std::vector<double> spectrum(const AudioFrame& frame) {
  const size_t n = frame.samples_per_channel();
  std::vector<double> windowed(n);
  for (size_t i = 0; i < n; ++i) {
    // The window fades both frame ends to zero. Without it, a tone that doesn't fit the frame in
    // whole periods would leak into distant bins and count as noise.
    const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n));
    // Stepping by the channel count picks the first channel out of the interleaved samples.
    windowed[i] = hann * frame.samples()[i * frame.channels()];
  }
  std::vector<double> energy(n / 2, 0.0);
  // A direct transform whose cost grows with the square of n: a 2880-sample frame takes about 4.1
  // million sine and cosine pairs. Bin 0 keeps its initial zero, so a constant offset counts
  // neither as tone nor as noise.
  for (size_t k = 1; k < n / 2; ++k) {
    const double step = 2 * std::numbers::pi * double(k) / double(n);
    double re = 0, im = 0;
    for (size_t i = 0; i < n; ++i) {
      re += windowed[i] * std::cos(step * double(i));
      im += windowed[i] * std::sin(step * double(i));
    }
    energy[k] = re * re + im * im;
  }
  return energy;
}

struct ToneCheck {
  double peak_hz;
  double snr_db;  // energy within 150 Hz of the tone against the rest: blind to delay and gain
};

ToneCheck check_tone(const AudioFrame& frame, uint32_t rate, double hz) {
  const std::vector<double> energy = spectrum(frame);
  // Bin spacing is the inverse of the frame length: 10 ms gives 100 Hz, 20 ms gives 50 Hz and 60
  // ms about 16.7 Hz. At 10 ms, the 150 Hz band around 1 kHz therefore holds just the bins at 900,
  // 1000 and 1100 Hz.
  const double bin_hz = double(rate) / double(frame.samples_per_channel());
  size_t peak = 1;
  double tone = 0, rest = 0;
  for (size_t k = 1; k < energy.size(); ++k) {
    if (energy[k] > energy[peak]) peak = k;
    (std::abs(double(k) * bin_hz - hz) <= 150 ? tone : rest) += energy[k];
  }
  // The floor on the rest avoids a division by zero for a pure tone. A silent frame has no tone
  // energy, so its ratio is minus infinity and fails any floor.
  return {double(peak) * bin_hz, 10 * std::log10(tone / std::max(rest, 1e-12))};
}

TEST(LxstOpus, EachProfileEncodesWithinItsBudgetAndKeepsATone) {
  struct Row {
    LxstProfile profile;
    size_t budget;
    uint32_t subframes;
    std::vector<size_t> shares;  // the 60 ms profiles' data parts
    uint32_t opus_frame_samples;
    double snr_floor_db;  // measured minimums less a margin; 10 bytes per 10 ms keeps little
  };
  // The shares plus four header bytes fill the budget: TOC, count byte and two one-byte lengths,
  // the third length being implied. For QualityMedium that is 19 + 19 + 18 + 4 = 60. The sample
  // counts are at the Opus rate: 960 is 60 ms at 16 kHz, 2880 is 60 ms at 48 kHz.
  const Row rows[] = {
      {LxstProfile::QualityMedium, 60, 3, {19, 19, 18}, 960, 12},
      {LxstProfile::QualityHigh, 120, 3, {39, 39, 38}, 2880, 12},
      {LxstProfile::QualityMax, 240, 3, {79, 79, 78}, 2880, 12},
      {LxstProfile::LatencyUltraLow, 10, 1, {}, 160, 2},
      {LxstProfile::LatencyLow, 20, 1, {}, 320, 12},
  };
  std::mt19937 rng(1);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(profile_name(row.profile)));
    auto encoder = build_opus_encoder(row.profile, kLink);
    ASSERT_TRUE(encoder) << encoder.error().message();
    auto decoder = build_opus_decoder(row.profile, kLink);
    ASSERT_TRUE(decoder) << decoder.error().message();
    EXPECT_EQ(encoder->budget, row.budget);
    EXPECT_EQ(encoder->subframes, row.subframes);
    EXPECT_EQ(encoder->opus_frame_samples, row.opus_frame_samples);
    EXPECT_EQ(decoder->subframes, row.subframes);

    // Loud noise pushes every subframe to its share.
    for (int i = 0; i < 3; ++i) {
      auto media = encode_opus_frame(*encoder, noise(row.profile, rng));
      ASSERT_TRUE(media) << media.error().message();
      EXPECT_EQ(media->codec, LxstCodec::Opus);
      EXPECT_LE(media->data.size(), row.budget);
      // The two low bits of the TOC byte select code 3. In the count byte 0x83, 0x80 marks
      // individually coded lengths and 3 is the number of frames.
      if (row.subframes == 3) {
        EXPECT_EQ(media->data[0] & 3, 3);
        EXPECT_EQ(media->data[1], 0x83);
        auto parts = parse_code3_packet(media->data, 3);
        ASSERT_TRUE(parts) << parts.error().message();
        ASSERT_EQ(parts->frames.size(), 3u);
        for (size_t f = 0; f < 3; ++f) EXPECT_LE(parts->frames[f].size(), row.shares[f]);
      }
    }

    // A 1 kHz tone through a fresh pair of codecs: after the first frame the decoded audio
    // peaks at 1 kHz and stays well above the codec's noise.
    encoder = build_opus_encoder(row.profile, kLink);
    decoder = build_opus_decoder(row.profile, kLink);
    const uint32_t rate = profile_audio_rate(row.profile);
    const uint32_t frame_samples = profile_frame_samples(row.profile);
    // 240 ms of audio: 4 frames of 60 ms, 12 of 20 ms or 24 of 10 ms. The first is decoded but not
    // measured.
    const size_t frames = 240 / profile_frame_ms(row.profile);
    for (size_t i = 0; i < frames; ++i) {
      auto media = encode_opus_frame(*encoder, tone(row.profile, 1000, i * frame_samples));
      ASSERT_TRUE(media) << media.error().message();
      auto audio = decode_opus_frame(*decoder, *media);
      ASSERT_TRUE(audio) << audio.error().message();
      ASSERT_EQ(audio->samples_per_channel(), frame_samples);
      ASSERT_EQ(audio->channels(), profile_channels(row.profile));
      if (i == 0) continue;  // the codec starts up
      const ToneCheck check = check_tone(*audio, rate, 1000);
      // Within 5 % or a bin and a half, whichever is wider: the 60 ms bins are 17 Hz apart.
      EXPECT_NEAR(check.peak_hz, 1000, std::max(50.0, 1.5 * rate / frame_samples)) << "frame " << i;
      EXPECT_GT(check.snr_db, row.snr_floor_db) << "frame " << i;
    }
  }
}

TEST(LxstOpus, RefusesWhatItCannotCode) {
  struct Case {
    std::string name;
    std::expected<void, OpusCodecError> result;
    std::string error;
  };
  auto high_max = build_opus_encoder(LxstProfile::QualityMax, kLink);
  auto medium = build_opus_encoder(LxstProfile::QualityMedium, kLink);
  auto decoder = build_opus_decoder(LxstProfile::QualityHigh, kLink);
  // Drops the success value and keeps the error, so that results of different types fit in one
  // table.
  const auto status = [](const auto& result) -> std::expected<void, OpusCodecError> {
    if (result) return {};
    return std::unexpected(result.error());
  };
  // The calls run while the table is built. Each input is meant to break one rule: the mono frame
  // has the 2880 samples per channel that QualityMax expects, so only its channel count is wrong.
  const Case cases[] = {
      {"bandwidth encoder", status(build_opus_encoder(LxstProfile::BandwidthLow, kLink)), "profile BandwidthLow does not use Opus"},
      {"bandwidth decoder", status(build_opus_decoder(LxstProfile::BandwidthUltraLow, kLink)),
       "profile BandwidthUltraLow does not use Opus"},
      {"mono on QualityMax", status(encode_opus_frame(*high_max, *AudioFrame::create(std::vector<float>(2880), 1))),
       "Opus frame channel count 1 does not match profile channel count 2"},
      {"1439 samples", status(encode_opus_frame(*medium, *AudioFrame::create(std::vector<float>(1439), 1))),
       "Opus frame sample count 1439 does not match profile sample count 1440"},
      {"raw to the decoder", status(decode_opus_frame(*decoder, MediaFrame{LxstCodec::Raw, {0x00}})),
       "invalid Opus frame codec Raw"},
      {"codec2 to the decoder", status(decode_opus_frame(*decoder, MediaFrame{LxstCodec::Codec2, {0x00}})),
       "invalid Opus frame codec Codec2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message(), c.error);
  }
  // A refused frame leaves the encoder usable.
  EXPECT_TRUE(encode_opus_frame(*medium, tone(LxstProfile::QualityMedium, 440)));
}

// The expected values align sample centres: output i reads position (i + 0.5) * in / out - 0.5.
// From 3 frames to 2, that is 0.25 and 1.75. From 2 to 4 it is -0.25, 0.25, 0.75 and 1.25, with
// the outer two clamped to 0 and 1. A single input frame is repeated, and empty input yields
// zeros.
TEST(LxstOpus, ResamplesLinearly) {
  EXPECT_EQ(resample_linear(std::vector<float>{0, 1, 2}, 3, 2, 1), (std::vector<float>{0.25f, 1.75f}));
  EXPECT_EQ(resample_linear(std::vector<float>{3, -3}, 1, 4, 2), (std::vector<float>{3, -3, 3, -3, 3, -3, 3, -3}));
  EXPECT_EQ(resample_linear(std::vector<float>{1, 2, 3}, 3, 3, 1), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(resample_linear(std::vector<float>{}, 0, 2, 1), (std::vector<float>{0, 0}));
  // Stereo channels stay apart; the ends clamp.
  EXPECT_EQ(resample_linear(std::vector<float>{0, 10, 2, 12}, 2, 4, 2),
            (std::vector<float>{0, 10, 0.5f, 10.5f, 1.5f, 11.5f, 2, 12}));
}

TEST(LxstOpus, Code3PacketsFollowTheLengthRules) {
  const base::ByteVec a(40, 0xA1), b(300, 0xB2), c(12, 0xC3);
  const base::ByteSpan parts[] = {a, b, c};
  auto packet = pack_code3_packet(0x08, parts);
  ASSERT_TRUE(packet);
  // 0x08 with its code bits set is 0x0b. Length 40 fits one byte, 0x28. From 252 up a length takes
  // two bytes, first + 4 * second: 0xfc and 0x0c give 252 + 4 * 12 = 300. The last length, 12,
  // isn't written.
  EXPECT_EQ(base::to_hex(base::ByteSpan(*packet).first(5)), "0b83" "28" "fc0c");
  EXPECT_EQ(packet->size(), 5u + 352u);
  auto parsed = parse_code3_packet(*packet, 3);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->frames.size(), 3u);
  EXPECT_EQ(parsed->frames[1].size(), 300u);
  EXPECT_EQ(parsed->frames[2].size(), 12u);

  // Two length bytes reach at most 255 + 4 * 255 = 1275, so 1276 is the first length that can't be
  // expressed.
  const base::ByteVec too_long(1276, 0);
  const base::ByteSpan long_parts[] = {too_long, a, c};
  auto refused = pack_code3_packet(0x08, long_parts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Opus subframe payload length 1276 exceeds the supported packet length encoding");

  // Padding 255, 10 announces 254 + 10 bytes: exactly what follows the three 1-byte frames.
  base::ByteVec padded = {0x0B, 0xC3, 255, 10, 1, 1, 0xAA, 0xBB, 0xCC};
  // 0xC3 adds the padding flag 0x40 to the count byte. A padding byte of 255 stands for 254 and
  // says another follows. Taking 264 bytes off the end leaves the lengths 1 and 1 and three data
  // bytes, the last frame getting the remainder.
  padded.insert(padded.end(), 264, 0);
  auto with_padding = parse_code3_packet(padded, 3);
  ASSERT_TRUE(with_padding) << with_padding.error().message();
  EXPECT_EQ(base::to_hex(with_padding->frames[2]), "cc");

  EXPECT_TRUE(parse_code3_packet(base::ByteVec{0x08, 0x01}, 3)->decode_whole);  // code 0
  EXPECT_TRUE(parse_code3_packet(base::ByteVec{}, 3)->decode_whole);
  // The expected count decides before the packet's own: a decoder expecting one frame hands even a
  // three-frame packet over undivided.
  EXPECT_TRUE(parse_code3_packet(base::ByteVec{0x0B, 0x83, 1, 1, 1, 1}, 1)->decode_whole);  // one frame expected
}

TEST(LxstOpus, EveryMalformedCode3PacketGetsItsText) {
  struct Case {
    std::string hex;
    std::string reason;
  };
  // Padding is tested against two limits. Ten bytes exceed the whole 5-byte packet, while four fit
  // in a 6-byte packet but not in the three bytes after its header. In 0bc3020101aa the padding
  // moves the end to offset 4, yet reading both lengths reaches offset 5. A first length byte of
  // fc needs a second one.
  const Case cases[] = {
      {"0b", "code 3 packet is too short"},
      {"0b82", "code 3 frame count does not match the active profile"},
      {"0bc3ff", "padding exceeds packet"},
      {"0bc3ffff", "padding exceeds packet"},
      {"0bc30a0000", "padding exceeds packet"},
      {"0bc304000000", "padding exceeds payload"},
      {"0b83", "missing frame length"},
      {"0b8301", "missing frame length"},
      {"0b83fc", "truncated frame length"},
      {"0bc3020101aa", "payload cursor exceeds packet"},
      {"0b830505aabbcc", "declared frame lengths exceed packet payload"},
      {"0b03aabbccdddddddd", "CBR code 3 payload is not evenly divisible"},
      {"0b03", "CBR code 3 payload is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    // The payload is a temporary that dies with this statement; that is fine here because only the
    // error's own text is read afterwards.
    auto parsed = parse_code3_packet(*base::from_hex(c.hex), 3);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "malformed Opus packet: " + c.reason);
  }
  // Kept in a named variable because the parsed frames point into it. Without the 0x80 flag the
  // data is split evenly: six bytes make three frames of two, the second being ccdd.
  const base::ByteVec cbr_packet = *base::from_hex("0b03aabbccddeeff");
  auto cbr = parse_code3_packet(cbr_packet, 3);
  ASSERT_TRUE(cbr);
  EXPECT_EQ(base::to_hex(cbr->frames[1]), "ccdd");
}

TEST(LxstOpus, ASingle20MsPacketOnA60MsDecoderFillsAThird) {
  auto encoder = build_opus_encoder(LxstProfile::LatencyLow, kLink);
  auto media = encode_opus_frame(*encoder, tone(LxstProfile::LatencyLow, 1000));
  ASSERT_TRUE(media);
  auto decoder = build_opus_decoder(LxstProfile::QualityHigh, kLink);
  auto audio = decode_opus_frame(*decoder, *media);
  ASSERT_TRUE(audio) << audio.error().message();
  // The encoder and decoder rates are independent: 20 ms decoded at 48 kHz is 960 samples. The
  // result is as long as the packet's audio and isn't filled up to the profile's 2880.
  EXPECT_EQ(audio->samples().size(), 2880u / 3);
}

// Our code 3 packets against the library's own packet code: the library reads our lengths,
// decodes our packets whole to the same samples as our per-frame decode, and its repacketizer
// joins our three subframes into a packet that we split the same way.
TEST(LxstOpus, TheLibraryReadsOurCode3PacketsAsWeDo) {
  for (LxstProfile profile : {LxstProfile::QualityMedium, LxstProfile::QualityHigh, LxstProfile::QualityMax}) {
    SCOPED_TRACE(std::string(profile_name(profile)));
    auto encoder = build_opus_encoder(profile, kLink);
    auto ours = build_opus_decoder(profile, kLink);
    const int channels = profile_channels(profile);
    int status = 0;
    // Both decoders run at the same rate and must receive the same packets in the same order,
    // since each result depends on the state left by earlier ones.
    OpusDecoder* theirs = opus_decoder_create(static_cast<opus_int32>(profile_audio_rate(profile)), channels, &status);
    ASSERT_EQ(status, OPUS_OK);
    OpusRepacketizer* repacketizer = opus_repacketizer_create();
    for (size_t i = 0; i < 6; ++i) {
      auto media = encode_opus_frame(*encoder, tone(profile, 700, i * profile_frame_samples(profile)));
      ASSERT_TRUE(media);
      auto parsed = parse_code3_packet(media->data, 3);
      ASSERT_TRUE(parsed);

      unsigned char toc = 0;
      // An Opus packet holds at most 48 frames, 120 ms in steps of 2.5 ms, so the arrays fit
      // whatever the parser can report.
      const unsigned char* frames[48];
      opus_int16 sizes[48];
      int payload_offset = 0;
      ASSERT_EQ(opus_packet_parse(media->data.data(), static_cast<opus_int32>(media->data.size()), &toc, frames,
                                  sizes, &payload_offset),
                3);
      for (size_t f = 0; f < 3; ++f) {
        EXPECT_EQ(static_cast<size_t>(sizes[f]), parsed->frames[f].size());
        // Compares addresses, not contents: both parsers must point to the same byte of the media
        // data.
        EXPECT_EQ(frames[f], parsed->frames[f].data());
      }

      std::vector<float> whole(size_t{profile_frame_samples(profile)} * channels);
      const int decoded = opus_decode_float(theirs, media->data.data(), static_cast<opus_int32>(media->data.size()),
                                            whole.data(), static_cast<int>(profile_frame_samples(profile)), 0);
      // libopus counts samples per channel, for its argument as well as its result, while the
      // buffer holds that many for every channel.
      ASSERT_EQ(decoded, static_cast<int>(profile_frame_samples(profile)));
      auto audio = decode_opus_frame(*ours, *media);
      ASSERT_TRUE(audio);
      // Exact float equality: decoding the three frames one by one must give bit for bit what one
      // call on the whole packet gives.
      EXPECT_EQ(audio->samples(), whole);

      std::vector<base::ByteVec> singles;
      opus_repacketizer_init(repacketizer);
      for (base::ByteSpan part : parsed->frames) {
        // Clearing the code bits makes a code 0 packet, a TOC byte followed by one frame, which is
        // the form the repacketizer accepts for a lone subframe.
        base::ByteVec single = {static_cast<uint8_t>(media->data[0] & 0xFC)};
        single.insert(single.end(), part.begin(), part.end());
        singles.push_back(std::move(single));
        // The repacketizer keeps pointers to the data instead of copying it, so the packets must
        // stay alive in singles until opus_repacketizer_out has run.
        ASSERT_EQ(opus_repacketizer_cat(repacketizer, singles.back().data(), static_cast<opus_int32>(singles.back().size())),
                  OPUS_OK);
      }
      base::ByteVec joined(1500);
      const opus_int32 joined_size = opus_repacketizer_out(repacketizer, joined.data(), static_cast<opus_int32>(joined.size()));
      ASSERT_GT(joined_size, 0);
      joined.resize(static_cast<size_t>(joined_size));
      auto rejoined = parse_code3_packet(joined, 3);
      ASSERT_TRUE(rejoined) << rejoined.error().message();
      ASSERT_EQ(rejoined->frames.size(), 3u);
      for (size_t f = 0; f < 3; ++f) {
        // Compares bytes this time, since the joined packet lies in its own buffer. The library
        // may choose a different header form, but the split frames must match.
        EXPECT_EQ(base::ByteVec(rejoined->frames[f].begin(), rejoined->frames[f].end()),
                  base::ByteVec(parsed->frames[f].begin(), parsed->frames[f].end()));
      }
    }
    opus_repacketizer_destroy(repacketizer);
    opus_decoder_destroy(theirs);
  }
}

TEST(LxstOpus, HostilePayloadsAreRefusedWithoutACrash) {
  auto encoder = build_opus_encoder(LxstProfile::QualityHigh, kLink);
  auto decoder = build_opus_decoder(LxstProfile::QualityHigh, kLink);
  std::vector<base::ByteVec> seeds;
  for (size_t i = 0; i < 3; ++i) seeds.push_back(encode_opus_frame(*encoder, tone(LxstProfile::QualityHigh, 500, i * 2880))->data);
  // Announces 254 + 10 bytes of padding that aren't there, giving the mutations a starting point
  // near the padding and length rules.
  seeds.push_back(*base::from_hex("0bc3ff0a0101aabbcc"));
  std::mt19937 rng(103);
  // One decoder takes every payload, so a refused one must leave it able to go on. The assertion
  // returns from this lambda only; the loops continue after a failure.
  const auto feed = [&](base::ByteSpan data) {
    (void)parse_code3_packet(data, 3);
    auto audio = decode_opus_frame(*decoder, MediaFrame{LxstCodec::Opus, base::ByteVec(data.begin(), data.end())});
    if (audio) {
      ASSERT_LE(audio->samples().size(), 2880u);
    }
  };
  for (const base::ByteVec& seed : seeds) {
    // Every prefix is fed, from the empty payload to the full seed, so the data ends once at each
    // possible point of the header and frames.
    for (size_t cut = 0; cut <= seed.size(); ++cut) feed(base::ByteSpan(seed).first(cut));
    for (int round = 0; round < 400; ++round) {
      base::ByteVec mutated = seed;
      const int flips = 1 + static_cast<int>(rng() % 4);
      // Up to four positions are overwritten. The same one may be hit twice or receive its old
      // value, so some rounds change less.
      for (int i = 0; i < flips; ++i) mutated[rng() % mutated.size()] = static_cast<uint8_t>(rng());
      feed(mutated);
    }
  }
  for (int round = 0; round < 400; ++round) {
    // Sizes run from 0 to 199, so empty payloads can occur here too.
    base::ByteVec random(rng() % 200);
    for (auto& byte : random) byte = static_cast<uint8_t>(rng());
    feed(random);
  }
}

}  // namespace
}  // namespace lxst
