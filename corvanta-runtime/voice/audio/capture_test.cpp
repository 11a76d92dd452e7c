/*
 * Checks the capture chain at three depths. CaptureState is driven directly where exact sample
 * values matter, CaptureSink where locking, muting, sample formats and the bounded queue come in,
 * and build_microphone_stream against a simulated host that the test steps by hand. Many expected
 * counts depend on the resampler holding back the newest input frame at equal rates, so a block of
 * 1,440 frames yields 1,439 samples at first and completes no packet.
 */
#include "corvanta-runtime/voice/audio/capture.hpp"

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "corvanta-runtime/voice/audio/paced_device.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

namespace corvanta::runtime::audio {
namespace {

// Profile 0x40: 24 kHz mono, 60 ms frames.
const CaptureParams kCaptureMedium{1, 1440, 24000, 0x40};
// Profile 0x60: 48 kHz stereo, 60 ms frames.
const CaptureParams kCaptureMax{2, 2880, 48000, 0x60};

// All channels carry the same value, so a downmix by mean leaves the tone unchanged. The phase
// restarts at 0 on each call, so two blocks join smoothly only if the first holds whole periods.
std::vector<float> capture_sine(size_t frames, size_t channels, double hz, double rate, float amplitude) {
  std::vector<float> out(frames * channels);
  for (size_t f = 0; f < frames; ++f)
    for (size_t c = 0; c < channels; ++c)
      out[f * channels + c] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * f / rate));
  return out;
}

// capture.cpp keeps its own RMS helper in an unnamed namespace, out of reach here.
float capture_test_rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return x.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / x.size()));
}

// Device and target rates are equal, so resampling copies values and the expected lists show the
// channel mapping alone. In the first case the means are 0.3, 0.1, 0 and 0; the fourth frame is
// held back, which leaves three. The blocks are far shorter than a packet, so nothing is filtered
// or sent.
TEST(Capture, DownmixAndUpmix) {
  struct Case {
    const char* name;
    StreamConfig device;
    CaptureParams params;
    std::vector<float> block;  // interleaved device samples
    std::vector<float> want;   // the first resampled samples
  };
  const std::vector<Case> cases = {
      {"stereo into mono is the mean", {2, 24000, SampleFormat::F32}, kCaptureMedium,
       {0.5f, 0.1f, -0.2f, 0.4f, 0.0f, 0.0f, 0.9f, -0.9f}, {0.3f, 0.1f, 0.0f}},
      {"mono into the stereo profile duplicates", {1, 48000, SampleFormat::F32}, kCaptureMax,
       {0.25f, -0.5f, 0.75f}, {0.25f, 0.25f, -0.5f, -0.5f}},
      {"three channels into stereo keep the first two", {3, 48000, SampleFormat::F32}, kCaptureMax,
       {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, {0.1f, 0.2f}},
      {"mono into mono is copied", {1, 24000, SampleFormat::F32}, kCaptureMedium, {0.1f, 0.2f, 0.3f}, {0.1f, 0.2f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureState state(c.device, c.params);
    std::vector<lxst::AudioFrame> frames;
    state.process(c.block, false, frames);
    EXPECT_TRUE(frames.empty());
    ASSERT_EQ(state.resampled.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(state.resampled[i], c.want[i], 1e-6f) << i;
  }
}

TEST(Capture, ResamplesByLinearInterpolationAcrossBlocks) {
  // 44.1 kHz into 24 kHz, a ramp in blocks of 441 frames: the output is the same ramp, stepped
  // 44100 / 24000 input frames per output sample, with no seam between blocks.
  CaptureState state({2, 44100, SampleFormat::F32}, kCaptureMedium);
  std::vector<lxst::AudioFrame> frames;
  const size_t total = 441 * 3;
  for (size_t b = 0; b < 3; ++b) {
    std::vector<float> block;
    for (size_t f = b * 441; f < (b + 1) * 441; ++f) {
      block.push_back(static_cast<float>(f) / total);
      block.push_back(static_cast<float>(f) / total);
    }
    state.process(block, false, frames);
  }
  const double step = 44100.0 / 24000.0;
  // 1,323 input frames at a step of 1.8375 give about 720 samples, less than one packet of 1,440,
  // so the whole ramp is still in resampled and can be compared from its start.
  ASSERT_NEAR(static_cast<double>(state.resampled.size()), total / step, 1.0);
  for (size_t k = 0; k < state.resampled.size(); ++k)
    ASSERT_NEAR(state.resampled[k], k * step / total, 1e-5) << k;
  // Consumed input has to be erased after each block; without that, 1,323 samples would be left
  // here.
  EXPECT_LE(state.input.size(), 2u);
}

// The tone of 2,000 samples completes one packet, which uses up the 480-sample fade and leaves 559
// samples waiting. Muting has to discard those, and the five muted blocks, enough for several
// packets, must send nothing.
TEST(Capture, MuteEmptiesTheBuffersAndUnmuteFadesIn) {
  auto [tx, rx] = base::channel<lxst::AudioFrame>(kMicrophoneFrameCapacity);
  std::atomic<bool> muted{false};
  CaptureSink sink({1, 24000, SampleFormat::F32}, kCaptureMedium, std::move(tx), muted);
  const std::vector<float> tone = capture_sine(2000, 1, 440, 24000, 0.3f);
  sink.on_block(std::span<const float>(tone));
  EXPECT_EQ(sink.inspect([](CaptureState& s) { return s.fade_remaining; }), 0u);

  muted = true;
  for (int i = 0; i < 5; ++i) sink.on_block(std::span<const float>(tone));
  sink.inspect([](CaptureState& s) {
    EXPECT_TRUE(s.input.empty());
    EXPECT_TRUE(s.resampled.empty());
    EXPECT_EQ(s.resample_position, 0.0);
    EXPECT_EQ(s.fade_remaining, s.fade_length);
    return 0;
  });
  ASSERT_TRUE(rx.try_recv().has_value());  // the one frame from before the mute
  EXPECT_FALSE(rx.try_recv().has_value());

  // Unmuted, the first 20 ms (480 samples at 24 kHz) rise linearly from near zero.
  muted = false;
  // The ramp is checked on a fresh state with constant ones passed straight to fade_in, since
  // filters and gains would change the values. The first sample is scaled by 1/480 and the 480th
  // by exactly 1.
  CaptureState probe({1, 24000, SampleFormat::F32}, kCaptureMedium);
  std::vector<float> ones(1440, 1.0f);
  probe.fade_in(ones);
  ASSERT_EQ(probe.fade_length, 480u);
  for (size_t k = 0; k < 480; ++k) EXPECT_NEAR(ones[k], (k + 1) / 480.0f, 1e-6f);
  for (size_t k = 480; k < ones.size(); ++k) EXPECT_EQ(ones[k], 1.0f);
  EXPECT_EQ(probe.fade_remaining, 0u);
}

TEST(Capture, NoiseGateAndAutomaticGain) {
  CaptureState state({1, 24000, SampleFormat::F32}, kCaptureMedium);
  const size_t packet = 1440;
  std::vector<float> silence(packet, 0.0f);
  state.agc_gain = 2.0f;
  // The hold starts at 0, so the gate closes from the first packet. After 200 packets its distance
  // from 0.35 is 0.65 * 0.94^200, about 3e-6, and the gain's distance from 1 is 0.96^200, about
  // 3e-4; both lie within the tolerances below.
  for (int i = 0; i < 200; ++i) {
    std::vector<float> p = silence;
    state.gate_and_gain(p);
  }
  EXPECT_NEAR(state.gate_gain, 0.35f, 1e-5f) << "silence keeps the gate closed";
  EXPECT_NEAR(state.agc_gain, 1.0f, 1e-3f) << "the gain drifts back to 1.0";

  // A word: the gate opens on its first packet and holds 420 ms after it.
  std::vector<float> word = capture_sine(packet, 1, 300, 24000, 0.2f);
  // The word's RMS is about 0.14, far above the opening threshold, which has sunk to its minimum
  // of 0.006. One step takes the gate from 0.35 to 0.35 + 0.65 * 0.45 = 0.6425.
  state.gate_and_gain(word);
  EXPECT_EQ(state.hold_remaining, state.hold_length);
  EXPECT_EQ(state.hold_length, 10080u);  // 420 ms at 24 kHz
  EXPECT_GT(state.gate_gain, 0.6f);      // moved 0.45 of the way to open at once
  float previous = state.gate_gain;
  // Seven packets of 1,440 frames use up exactly 10,080. The seventh still finds 1,440 left when
  // its target is chosen, so the gate stays open for it; the eighth finds 0 and starts to close.
  for (int i = 1; i <= 7; ++i) {
    std::vector<float> p = silence;
    state.gate_and_gain(p);
    EXPECT_GE(state.gate_gain, previous) << "still open " << i * 60 << " ms after the word";
    previous = state.gate_gain;
  }
  EXPECT_EQ(state.hold_remaining, 0u);
  std::vector<float> p = silence;
  state.gate_and_gain(p);
  EXPECT_LT(state.gate_gain, previous) << "closing 480 ms after the word";
}

// The tone's RMS is 0.0707, so the gain wanted is about 2.0, inside the limit of 3. It climbs 4%
// of the distance per packet, which is why the level is checked on the last of 300 packets. 500 Hz
// fits 30 whole periods into 60 ms, so the RMS is the same for each packet.
TEST(Capture, AutomaticGainAimsAtMinus17Dbfs) {
  CaptureState state({1, 24000, SampleFormat::F32}, kCaptureMedium);
  for (int i = 0; i < 300; ++i) {
    std::vector<float> p = capture_sine(1440, 1, 500, 24000, 0.1f);
    state.gate_and_gain(p);
    if (i == 299) {
      EXPECT_NEAR(capture_test_rms(p), 0.14125375f, 0.01f);
    }
  }
}

TEST(Capture, FilterCornersMeasuredOnSweeps) {
  for (uint32_t rate : {24000u, 48000u}) {
    SCOPED_TRACE(rate);
    const FilterCoefficients k = capture_filter_coefficients(rate);
    EXPECT_DOUBLE_EQ(k.high_corner_hz, 250.0);
    EXPECT_DOUBLE_EQ(k.low_corner_hz, 8500.0);
    // Each frequency gets a fresh state and one second of tone passed straight to filter, so
    // neither packet cutting nor gain plays a part. Dividing by the RMS of the input turns the
    // output level into a gain.
    auto gain_at = [&](double hz) {
      CaptureState state({1, rate, SampleFormat::F32}, {1, rate / 1000 * 60, rate, 0x40});
      std::vector<float> x = capture_sine(rate, 1, hz, rate, 0.5f);
      state.filter(x);
      // The second half, once the filters have settled.
      return capture_test_rms(std::span<const float>(x).subspan(rate / 2)) / (0.5f / std::sqrt(2.0f));
    };
    // The two one-pole sections as transfer functions: a(1 - z^-1) / (1 - a z^-1), then
    // b / (1 - (1 - b) z^-1).
    auto designed = [&](double hz) {
      // The measured gain is compared with the digital response at this frequency, because the
      // one-pole sections depart from their analogue corners as the frequency nears half the rate.
      const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
      const double a = k.high_pass_a;
      const double b = k.low_pass_b;
      return std::abs(a * (1.0 - z1) / (1.0 - a * z1) * (b / (1.0 - (1.0 - b) * z1)));
    };
    for (double hz : {50.0, 100.0, 250.0, 500.0, 1000.0, 3000.0, 5000.0, 8500.0, rate * 0.45}) {
      SCOPED_TRACE(hz);
      EXPECT_NEAR(gain_at(hz), designed(hz), 0.02);
    }
    EXPECT_LT(gain_at(50), 0.25);
    EXPECT_GT(gain_at(1000), 0.9);
    // The high-pass corner, rising through -3 dB.
    double low = 100, high = 1000;
    // Bisection on a logarithmic scale: the first midpoint is about 316 Hz, the geometric mean of
    // 100 and 1,000. It relies on the gain crossing -3 dB once, upwards, in that range, and after
    // 20 halvings low and high practically coincide.
    for (int i = 0; i < 20; ++i) {
      const double mid = std::sqrt(low * high);
      (gain_at(mid) < std::sqrt(0.5) ? low : high) = mid;
    }
    EXPECT_NEAR(low, 250.0, 25.0);
  }
}

// Ten blocks of 1,440 samples give 14,399 after resampling, which is nine packets. Nothing reads
// meanwhile, so eight fill the queue and the ninth is refused. A second CaptureState fed the same
// blocks supplies the expected frames, which shows that the kept ones are the oldest eight, in
// order.
TEST(Capture, TheNinthUnreadFrameIsTheOneDropped) {
  auto [tx, rx] = base::channel<lxst::AudioFrame>(kMicrophoneFrameCapacity);
  std::atomic<bool> muted{false};
  const StreamConfig device{1, 24000, SampleFormat::F32};
  CaptureSink sink(device, kCaptureMedium, std::move(tx), muted);
  CaptureState reference(device, kCaptureMedium);
  std::vector<lxst::AudioFrame> expected;
  // Ten frames, each block a frame of a different tone.
  for (int i = 0; i < 10; ++i) {
    const std::vector<float> block = capture_sine(1440, 1, 200 + 100 * i, 24000, 0.2f);
    sink.on_block(std::span<const float>(block));
    reference.process(block, false, expected);
  }
  ASSERT_GE(expected.size(), 9u);
  for (size_t i = 0; i < kMicrophoneFrameCapacity; ++i) {
    auto frame = rx.try_recv();
    ASSERT_TRUE(frame.has_value()) << i;
    EXPECT_EQ(*frame, expected[i]) << i;
  }
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Capture, HostileDevicesNeverCrashNorGrowTheBuffers) {
  struct Case {
    const char* name;
    StreamConfig device;
    size_t block_frames;
    int blocks;
    size_t min_frames;  // media frames that must come out
  };
  // All cases resample to 24,000 mono. At 1 Hz one pair of neighbouring input frames expands to
  // 24,000 samples, or 16 packets; at 768 kHz a block of 7,680 shrinks to 240 samples, so six
  // blocks are needed for a packet.
  const std::vector<Case> cases = {
      {"zero channels", {0, 48000, SampleFormat::F32}, 480, 30, 2},
      {"rate 0, a frame a second", {1, 0, SampleFormat::F32}, 1, 4, 2},
      {"1 Hz, a frame a second", {2, 1, SampleFormat::F32}, 1, 4, 2},
      {"768 kHz", {2, 768000, SampleFormat::F32}, 7680, 30, 2},
      {"blocks of one frame", {1, 48000, SampleFormat::F32}, 1, 9000, 2},
      {"blocks of a whole second", {2, 48000, SampleFormat::F32}, 48000, 3, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = base::channel<lxst::AudioFrame>(kMicrophoneFrameCapacity);
    std::atomic<bool> muted{false};
    CaptureSink sink(c.device, kCaptureMedium, std::move(tx), muted);
    // Mirrors the constructor, which counts zero channels as one, so that the block has the layout
    // the state will read.
    const size_t channels = std::max<size_t>(c.device.channels, 1);
    std::vector<float> block = capture_sine(c.block_frames, channels, 440, 48000, 0.3f);
    size_t frames = 0;
    for (int i = 0; i < c.blocks; ++i) {
      sink.on_block(std::span<const float>(block));
      // The queue is emptied after each block, but a block that yields 16 packets still loses
      // those beyond eight. The minimum counts allow for this.
      while (auto frame = rx.try_recv()) {
        EXPECT_EQ(frame->samples().size(), 1440u);
        ++frames;
      }
      sink.inspect([&](CaptureState& s) {
        // Every full packet is taken out before process returns, so less than one packet may
        // remain whatever the block size.
        EXPECT_LT(s.resampled.size(), s.packet_samples);
        EXPECT_LE(s.input.size(), 2 + c.block_frames);
        return 0;
      });
    }
    EXPECT_GE(frames, c.min_frames);
  }
}

// The high-pass feeds its previous output back, so a single NaN that reached it would spoil the
// samples after it. The three bad samples fall into the first packet, and the later ones must
// still be audible. In all 5,760 samples go in and 5,759 come out of the resampler, which makes
// three packets.
TEST(Capture, NonFiniteSamplesDoNotSilenceTheRestOfTheCall) {
  auto [tx, rx] = base::channel<lxst::AudioFrame>(64);
  std::atomic<bool> muted{false};
  CaptureSink sink({1, 24000, SampleFormat::F32}, kCaptureMedium, std::move(tx), muted);
  std::vector<float> bad = capture_sine(1440, 1, 440, 24000, 0.3f);
  bad[10] = std::numeric_limits<float>::quiet_NaN();
  bad[20] = std::numeric_limits<float>::infinity();
  bad[30] = -std::numeric_limits<float>::infinity();
  sink.on_block(std::span<const float>(bad));
  const std::vector<float> good = capture_sine(1440 * 3, 1, 440, 24000, 0.3f);
  sink.on_block(std::span<const float>(good));
  size_t frames = 0;
  while (auto frame = rx.try_recv()) {
    ++frames;
    for (float x : frame->samples()) ASSERT_TRUE(std::isfinite(x));
    if (frames > 1) {
      EXPECT_GT(capture_test_rms(frame->samples()), 0.01f);
    }
  }
  EXPECT_GE(frames, 3u);
}

// Two equal samples go in because the second is held back and the first comes out unchanged. It is
// read from resampled, before filters and gain alter it. The i16 minimum is -32,767, the value
// that maps to exactly -1 when divided by 32,767.
TEST(Capture, SampleFormatsConvertToUnitRange) {
  struct Case {
    const char* name;
    CapturedBlock block;
    float want;
  };
  static const int16_t i16_max[] = {32767, 32767};
  static const int16_t i16_min[] = {-32767, -32767};
  static const uint16_t u16_max[] = {65535, 65535};
  static const uint16_t u16_zero[] = {0, 0};
  static const float f32_half[] = {0.5f, 0.5f};
  const std::vector<Case> cases = {
      {"i16 max", std::span<const int16_t>(i16_max), 1.0f},
      {"i16 min", std::span<const int16_t>(i16_min), -1.0f},
      {"u16 max", std::span<const uint16_t>(u16_max), 1.0f},
      {"u16 zero", std::span<const uint16_t>(u16_zero), -1.0f},
      {"f32", std::span<const float>(f32_half), 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = base::channel<lxst::AudioFrame>(1);
    std::atomic<bool> muted{false};
    CaptureSink sink({1, 24000, SampleFormat::F32}, kCaptureMedium, std::move(tx), muted);
    sink.on_block(c.block);
    sink.inspect([&](CaptureState& s) {
      EXPECT_EQ(s.resampled.size(), 1u);
      // The lambda returns a value, so a fatal ASSERT cannot be used in it; this check keeps the
      // index valid if the count above is wrong.
      if (!s.resampled.empty()) {
        EXPECT_NEAR(s.resampled[0], c.want, 1e-6f);
      }
      return 0;
    });
  }
}

// The stream through the device interface: built, attached to the telephony service, paced.
class CaptureStreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  asio::io_context ctx;
  std::atomic<bool> muted{false};

  std::shared_ptr<PacedHost> host(PacedDeviceOptions capture) {
    return std::make_shared<PacedHost>(capture, PacedDeviceOptions{}, clock, false);
  }
};

// The device runs at 48,000 stereo in 16 bits and the profile at 24,000 mono, so conversion,
// downmix and resampling all take part. 600 ms are 28,800 input frames; at a step of 2 they give
// 14,400 samples, exactly ten packets.
TEST_F(CaptureStreamTest, AttachesItsFramesAndDeliversOneMediaFramePerSixtyMilliseconds) {
  PacedDeviceOptions options;
  options.default_config = {2, 48000, SampleFormat::I16};
  options.signal = [](uint64_t frame, uint16_t) { return 0.3f * float(std::sin(2 * std::numbers::pi * 440 * frame / 48000.0)); };
  auto paced = host(options);
  auto [cmd_tx, cmd_rx] = base::channel<lxst::telephony::TelephonyCommand>(lxst::telephony::kCommandCapacity);
  auto built = base::async_test::run_to_end(ctx, build_microphone_stream(paced, kCaptureMedium, cmd_tx, &muted));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->device_config(), (StreamConfig{2, 48000, SampleFormat::I16}));
  auto command = cmd_rx.try_recv();
  ASSERT_TRUE(command.has_value());
  // The frame receiver lives inside the command, so command must stay in scope while frames are
  // read through this pointer.
  auto* attach = std::get_if<lxst::telephony::command::AttachAudioInput>(&*command);
  ASSERT_NE(attach, nullptr);
  EXPECT_EQ(attach->profile, 0x40u);

  paced->step(60);  // 600 ms of 10 ms blocks
  size_t frames = 0;
  while (auto frame = attach->frames.try_recv()) {
    EXPECT_EQ(frame->channels(), 1);
    EXPECT_EQ(frame->samples().size(), 1440u);
    ++frames;
  }
  EXPECT_EQ(frames, 8u) << "ten frames made, eight queued unread";
}

// Covers a failure while building, opening and attaching. An open error passes through unchanged,
// while the other two gain a prefix.
TEST_F(CaptureStreamTest, FailuresGiveTheirTextsAndLeaveNoStream) {
  auto [cmd_tx, cmd_rx] = base::channel<lxst::telephony::TelephonyCommand>(4);
  {
    auto paced = host({});
    paced->fail_builds(Direction::Capture, "device vanished");
    auto built = base::async_test::run_to_end(ctx, build_microphone_stream(paced, kCaptureMedium, cmd_tx, &muted));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "Failed to build f32 microphone stream: device vanished");
  }
  {
    auto paced = host({});
    paced->fail_opens(Direction::Capture, 1, "no microphone");
    auto built = base::async_test::run_to_end(ctx, build_microphone_stream(paced, kCaptureMedium, cmd_tx, &muted));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "no microphone");
  }
  {
    auto paced = host({});
    // Moving the receiver into a local that ends at once closes the channel. The send then fails
    // after the stream was built and started, so the check for zero live streams shows that the
    // early return tears it down.
    auto [closed_tx, closed_rx] = base::channel<lxst::telephony::TelephonyCommand>(4);
    { auto gone = std::move(closed_rx); }
    auto built = base::async_test::run_to_end(ctx, build_microphone_stream(paced, kCaptureMedium, closed_tx, &muted));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "Failed to start LXST microphone stream: channel closed");
    EXPECT_EQ(paced->live_streams(Direction::Capture), 0u);
  }
}

// The error callback logs and touches neither the sink nor the queue, so blocks that arrive after
// the error still become frames.
TEST_F(CaptureStreamTest, DeviceErrorsAreLoggedAndTheStreamGoesOn) {
  base::log::Capture logs;
  PacedDeviceOptions options;
  options.signal = [](uint64_t, uint16_t) { return 0.1f; };
  auto paced = host(options);
  auto [cmd_tx, cmd_rx] = base::channel<lxst::telephony::TelephonyCommand>(4);
  auto built = base::async_test::run_to_end(ctx, build_microphone_stream(paced, kCaptureMedium, cmd_tx, &muted));
  ASSERT_TRUE(built);
  auto command = cmd_rx.try_recv();
  auto& attach = std::get<lxst::telephony::command::AttachAudioInput>(*command);
  paced->report_error(Direction::Capture, "overrun");
  ASSERT_EQ(logs.count("LXST microphone stream error"), 1u);
  bool has_field = false;
  for (const auto& r : logs.records())
    if (r.message == "LXST microphone stream error") has_field = r.text.find("error=overrun") != std::string::npos;
  EXPECT_TRUE(has_field);
  paced->step(12);
  EXPECT_TRUE(attach.frames.try_recv().has_value());
}

}  // namespace
}  // namespace corvanta::runtime::audio
