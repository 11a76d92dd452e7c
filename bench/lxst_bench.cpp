// The voice media path against the Opus library alone, in the same run: sending one 60 ms
// QualityHigh frame (encode, LXST packet, seal for the link) against three bare
// opus_encode_float calls on its 20 ms subframes; LatencyLow's 20 ms frame against one bare
// call; and opening and decoding the same packet against three bare opus_decode_float calls.
// Compare the BM_Send*/BM_Receive* times with their BM_Bare* partners; a frame's time over its
// duration is its share of real time.

#include <benchmark/benchmark.h>
#include <opus.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "lxst-core/link_packets.hpp"
#include "lxst-core/opus.hpp"
#include "lxst-core/packet.hpp"
#include "rns-link/link_testing.hpp"
#include "rns-wire/packet.hpp"

namespace {

using lxst::AudioFrame;
using lxst::LxstProfile;

// Frames prepared before timing starts. The loops walk them with an index modulo this count, so
// longer runs repeat the same 50: 3 s of audio at 60 ms a frame, 1 s at 20 ms.
constexpr size_t kBenchFrames = 50;

// A voice-like mix: two harmonics and some noise, different in every frame.
std::vector<AudioFrame> bench_audio(LxstProfile profile) {
  // The fixed seed makes each call for a profile return the same audio, so the send and bare cases
  // encode the same input.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  const uint32_t n = lxst::profile_frame_samples(profile);
  const double rate = lxst::profile_audio_rate(profile);
  std::vector<AudioFrame> frames;
  for (size_t f = 0; f < kBenchFrames; ++f) {
    std::vector<float> samples(n);
    // The pitch moves between 130 and 150 Hz from frame to frame.
    const double pitch = 140 + 10 * std::sin(double(f));
    for (uint32_t i = 0; i < n; ++i) {
      // Time runs on across frames: with n samples a frame, sample i of frame f lies at (f * n +
      // i) / rate.
      const double t = double(f * n + i) / rate;
      samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * pitch * t) +
                                      0.15 * std::sin(2 * std::numbers::pi * 3 * pitch * t)) + noise(rng);
    }
    frames.push_back(*AudioFrame::create(std::move(samples), 1));
  }
  return frames;
}

// An encoder set up as the profile's, without our layer around it.
OpusEncoder* bare_encoder(LxstProfile profile) {
  // Built only so that its settings can be read; it goes when this function returns.
  const auto built = *lxst::build_opus_encoder(profile, {});
  // A subframe lasts 20 ms, so 50 of them make a second: 960 samples give 48,000 Hz.
  const opus_int32 rate = built.opus_subframe_samples * 50;
  int status = 0;
  OpusEncoder* encoder = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &status);
  opus_int32 bitrate = 0, bandwidth = 0;
  opus_encoder_ctl(built.opus.get(), OPUS_GET_BITRATE(&bitrate));
  opus_encoder_ctl(built.opus.get(), OPUS_GET_BANDWIDTH(&bandwidth));
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate));
  opus_encoder_ctl(encoder, OPUS_SET_BANDWIDTH(bandwidth));
  // Bitrate and bandwidth are copied from the profile's encoder, but these four are literals: a
  // change to them in build_opus_encoder has to be repeated here to keep the comparison even.
  opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(9));
  opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(0));
  opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(0));
  opus_encoder_ctl(encoder, OPUS_SET_VBR(1));
  return encoder;
}

struct BenchLinks {
  rns::link::testing::ActivePair pair = rns::link::testing::active_pair(base::MonoInstant{std::chrono::seconds(1)});
};

// Audio, links and encoder are set up outside the timed loop. One encoder serves all iterations,
// so its state carries over from frame to frame as in a running call.
void send_frames(benchmark::State& state, LxstProfile profile) {
  const auto frames = bench_audio(profile);
  BenchLinks links;
  auto encoder = *lxst::build_opus_encoder(profile, links.pair.initiator.link_id);
  size_t next = 0;
  for (auto _ : state) {
    auto media = lxst::encode_opus_frame(encoder, frames[next++ % kBenchFrames]);
    auto encoded = lxst::encode_lxst_packet({{}, {std::move(*media)}});
    auto sealed = lxst::seal_lxst_packet(links.pair.initiator, *encoded);
    benchmark::DoNotOptimize(sealed->raw.data());
  }
  // The rate is seconds of audio per second of measured time, and kInvert turns it round: 1,000
  // frames of 60 ms are 60 s of audio, and done in 0.6 s they give 0.01, one percent of real time.
  state.counters["real_time_share"] = benchmark::Counter(
      double(state.iterations()) * lxst::profile_frame_ms(profile) / 1000.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void bare_encode(benchmark::State& state, LxstProfile profile) {
  const auto frames = bench_audio(profile);
  // Supplies only the subframe layout and the byte budget; the timed calls go to the bare encoder.
  auto ours = *lxst::build_opus_encoder(profile, {});
  OpusEncoder* encoder = bare_encoder(profile);
  // The same subframes at the Opus rate, resampled beforehand: the bare calls do not resample.
  std::vector<std::vector<float>> subframes;
  for (const AudioFrame& frame : frames) {
    for (uint32_t s = 0; s < ours.subframes; ++s) {
      const auto part = std::span<const float>(frame.samples()).subspan(s * ours.subframe_samples, ours.subframe_samples);
      subframes.push_back(lxst::resample_linear(part, ours.subframe_samples, ours.opus_subframe_samples, 1));
    }
  }
  // The buffer our encoder gives a subframe: its share of the budget and the TOC byte.
  const int budget = static_cast<int>(ours.subframes == 1 ? ours.budget : (ours.budget - ours.subframes - 1) / ours.subframes + 2);
  std::vector<unsigned char> out(static_cast<size_t>(budget));
  size_t next = 0;
  for (auto _ : state) {
    // One iteration encodes a whole frame's subframes, which keeps its time comparable with one
    // iteration of send_frames. QualityHigh has 150 subframes in the list, so the wrap falls on a
    // frame boundary.
    for (uint32_t s = 0; s < ours.subframes; ++s) {
      const auto& input = subframes[next++ % subframes.size()];
      benchmark::DoNotOptimize(opus_encode_float(encoder, input.data(), static_cast<int>(input.size()), out.data(), budget));
    }
  }
  opus_encoder_destroy(encoder);
}

void BM_SendQualityHigh(benchmark::State& state) { send_frames(state, LxstProfile::QualityHigh); }
void BM_BareEncodeQualityHigh(benchmark::State& state) { bare_encode(state, LxstProfile::QualityHigh); }
void BM_SendLatencyLow(benchmark::State& state) { send_frames(state, LxstProfile::LatencyLow); }
void BM_BareEncodeLatencyLow(benchmark::State& state) { bare_encode(state, LxstProfile::LatencyLow); }
BENCHMARK(BM_SendQualityHigh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEncodeQualityHigh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendLatencyLow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEncodeLatencyLow)->Unit(benchmark::kMicrosecond);

// Sealed QualityHigh packets and, for the bare decoder, their subframes as single-frame packets.
struct ReceivedPackets {
  BenchLinks links;
  std::vector<base::ByteVec> sealed;
  std::vector<std::vector<unsigned char>> singles;

  ReceivedPackets() {
    const auto frames = bench_audio(LxstProfile::QualityHigh);
    auto encoder = *lxst::build_opus_encoder(LxstProfile::QualityHigh, links.pair.initiator.link_id);
    for (const AudioFrame& frame : frames) {
      auto media = *lxst::encode_opus_frame(encoder, frame);
      auto parts = *lxst::parse_code3_packet(media.data, 3);
      for (base::ByteSpan part : parts.frames) {
        // The low two bits of an Opus TOC byte say how many frames follow. Clearing them marks a
        // single frame and keeps the configuration and channel bits: 0xFB becomes 0xF8.
        std::vector<unsigned char> single = {static_cast<unsigned char>(media.data[0] & 0xFC)};
        single.insert(single.end(), part.begin(), part.end());
        singles.push_back(std::move(single));
      }
      // The move has to come after the loop above, which still reads media.data.
      auto encoded = *lxst::encode_lxst_packet({{}, {std::move(media)}});
      sealed.push_back(lxst::seal_lxst_packet(links.pair.initiator, encoded)->raw);
    }
  }
};

void BM_ReceiveQualityHigh(benchmark::State& state) {
  ReceivedPackets packets;
  auto decoder = *lxst::build_opus_decoder(LxstProfile::QualityHigh, packets.links.pair.responder.link_id);
  size_t next = 0;
  for (auto _ : state) {
    const base::ByteSpan raw = packets.sealed[next++ % packets.sealed.size()];
    // Only the bytes after the packet header are ciphertext, so the header is skipped. The
    // responder's key opens what the initiator sealed.
    auto plaintext = rns::link::link_decrypt(*packets.links.pair.responder.derived_key,
                                             raw.subspan(rns::wire::kHeader1Size));
    auto packet = lxst::decode_lxst_packet(*plaintext);
    auto audio = lxst::decode_opus_frame(decoder, packet->frames[0]);
    benchmark::DoNotOptimize(audio->samples().data());
  }
  // 0.060 is the QualityHigh frame in seconds, written out here; another profile would need its
  // own duration. The share is inverted as in send_frames.
  state.counters["real_time_share"] = benchmark::Counter(double(state.iterations()) * 0.060,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BareDecodeQualityHigh(benchmark::State& state) {
  ReceivedPackets packets;
  int status = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &status);
  // Room for one 60 ms frame at 48 kHz: three subframes of 960 samples.
  std::vector<float> pcm(2880);
  size_t next = 0;
  for (auto _ : state) {
    // Three single-frame packets make up one received packet. They decode to offsets 0, 960 and
    // 1920, so the last ends exactly at 2880.
    for (int s = 0; s < 3; ++s) {
      const auto& single = packets.singles[next++ % packets.singles.size()];
      benchmark::DoNotOptimize(opus_decode_float(decoder, single.data(), static_cast<opus_int32>(single.size()),
                                                 pcm.data() + 960 * s, 960, 0));
    }
  }
  opus_decoder_destroy(decoder);
}
BENCHMARK(BM_ReceiveQualityHigh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareDecodeQualityHigh)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
