// The sound of a call against the Opus library alone, in the same run: the capture chain that
// turns six 10 ms blocks of a 48 kHz stereo 16-bit microphone into one 60 ms QualityHigh frame,
// against the bare opus_encode_float calls that code that frame (three 20 ms subframes); and the
// speaker feeder that converts one decoded 60 ms frame for a 48 kHz stereo device and queues it,
// against the bare opus_decode_float calls that decode it. The device callbacks' share (copying
// the ring into six 16-bit blocks) is measured apart. Compare each BM_* time with its BM_Bare*
// partner.

#include <benchmark/benchmark.h>
#include <opus.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "corvanta-runtime/voice/audio/capture.hpp"
#include "corvanta-runtime/voice/audio/playback.hpp"

namespace {

using namespace corvanta::runtime::audio;

constexpr uint32_t kBenchRate = 48000;
constexpr size_t kBenchFrameSamples = 2880;  // 60 ms at 48 kHz
constexpr size_t kBenchBlockFrames = 480;    // 10 ms device blocks
constexpr size_t kBenchSubframe = 960;       // 20 ms Opus frames

// A voice-like mix: two harmonics and some noise.
std::vector<float> bench_voice(size_t frames, size_t channels, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> out(frames * channels);
  for (size_t f = 0; f < frames; ++f) {
    const double t = double(f) / kBenchRate;
    const float x = 0.3f * float(std::sin(2 * std::numbers::pi * 150 * t)) +
                    0.1f * float(std::sin(2 * std::numbers::pi * 450 * t)) + noise(rng);
    for (size_t c = 0; c < channels; ++c) out[f * channels + c] = x;
  }
  return out;
}

void BM_CaptureChain(benchmark::State& state) {
  auto [tx, rx] = base::channel<lxst::AudioFrame>(kMicrophoneFrameCapacity);
  std::atomic<bool> muted{false};
  CaptureSink sink({2, kBenchRate, SampleFormat::I16}, {1, kBenchFrameSamples, kBenchRate, 0x50}, std::move(tx), muted);
  const std::vector<float> voice = bench_voice(kBenchFrameSamples, 2, 1);
  std::vector<int16_t> device(voice.size());
  for (size_t i = 0; i < voice.size(); ++i) device[i] = static_cast<int16_t>(voice[i] * 32767.0f);
  size_t frames = 0;
  for (auto _ : state) {
    for (size_t b = 0; b < kBenchFrameSamples / kBenchBlockFrames; ++b)
      sink.on_block(std::span<const int16_t>(device).subspan(b * kBenchBlockFrames * 2, kBenchBlockFrames * 2));
    while (auto frame = rx.try_recv()) {
      benchmark::DoNotOptimize(frame->samples().data());
      ++frames;
    }
  }
  state.counters["frames"] = double(frames);
}
BENCHMARK(BM_CaptureChain);

OpusEncoder* bench_encoder() {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kBenchRate, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  return enc;
}

void BM_BareOpusEncode(benchmark::State& state) {
  OpusEncoder* enc = bench_encoder();
  const std::vector<float> voice = bench_voice(kBenchFrameSamples, 1, 1);
  std::vector<unsigned char> out(1500);
  for (auto _ : state) {
    for (size_t s = 0; s < 3; ++s)
      benchmark::DoNotOptimize(opus_encode_float(enc, voice.data() + s * kBenchSubframe, int(kBenchSubframe),
                                                 out.data(), int(out.size())));
  }
  opus_encoder_destroy(enc);
}
BENCHMARK(BM_BareOpusEncode);

void BM_Feeder(benchmark::State& state) {
  auto frame = *lxst::AudioFrame::create(bench_voice(kBenchFrameSamples, 1, 2), 1);
  PlaybackShaper shaper(2, kBenchRate, kBenchRate);
  PlaybackRing ring(2, kBenchRate);
  std::vector<float> drain(kBenchFrameSamples * 2);
  for (auto _ : state) {
    std::vector<float> chunk = shaper.shape(frame);
    ring.append(chunk);
    state.PauseTiming();
    ring.fill(drain);  // the device's share, measured in BM_PlaybackCallbacks
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Feeder);

void BM_PlaybackCallbacks(benchmark::State& state) {
  auto frame = *lxst::AudioFrame::create(bench_voice(kBenchFrameSamples, 1, 2), 1);
  PlaybackShaper shaper(2, kBenchRate, kBenchRate);
  PlaybackRing ring(2, kBenchRate);
  std::vector<float> scratch;
  std::vector<int16_t> block(kBenchBlockFrames * 2);
  const std::vector<float> chunk = shaper.shape(frame);
  for (auto _ : state) {
    state.PauseTiming();
    ring.append(chunk);
    state.ResumeTiming();
    for (size_t b = 0; b < kBenchFrameSamples / kBenchBlockFrames; ++b) {
      fill_playback_block(ring, scratch, std::span<int16_t>(block));
      benchmark::DoNotOptimize(block.data());
    }
  }
}
BENCHMARK(BM_PlaybackCallbacks);

void BM_BareOpusDecode(benchmark::State& state) {
  OpusEncoder* enc = bench_encoder();
  const std::vector<float> voice = bench_voice(kBenchFrameSamples, 1, 2);
  std::vector<std::vector<unsigned char>> packets;
  for (size_t s = 0; s < 3; ++s) {
    std::vector<unsigned char> out(1500);
    const int n = opus_encode_float(enc, voice.data() + s * kBenchSubframe, int(kBenchSubframe), out.data(),
                                    int(out.size()));
    out.resize(size_t(std::max(n, 0)));
    packets.push_back(out);
  }
  opus_encoder_destroy(enc);
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(kBenchRate, 1, &err);
  std::vector<float> pcm(kBenchSubframe);
  for (auto _ : state) {
    for (const auto& p : packets)
      benchmark::DoNotOptimize(opus_decode_float(dec, p.data(), int(p.size()), pcm.data(), int(kBenchSubframe), 0));
  }
  opus_decoder_destroy(dec);
}
BENCHMARK(BM_BareOpusDecode);

}  // namespace

BENCHMARK_MAIN();
