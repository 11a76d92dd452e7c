/*
 * Exercises the playback ring, the shaper, the limiter and the format conversion directly, then a
 * whole speaker stream over a paced device. Direct tests often fill chunks with a running index,
 * so a lost, repeated or reordered sample shows up as a wrong value. Stream tests share one cycle:
 * build the stream, take the attach command from the command channel, send frames through it, run
 * the io_context so that the feeder moves them into the ring, and then step the device. Stepping
 * before running the context would play silence, since the ring is filled only by the feeder.
 */
#include "corvanta-runtime/voice/audio/playback.hpp"

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "corvanta-runtime/voice/audio/paced_device.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <cmath>
#include <limits>
#include <vector>

namespace corvanta::runtime::audio {
namespace {

// The result of create is dereferenced at once, so callers pass only samples and channel counts
// that make a valid frame.
lxst::AudioFrame playback_frame(std::vector<float> samples, uint8_t channels) {
  return *lxst::AudioFrame::create(std::move(samples), channels);
}

TEST(Playback, RingPlaysItsPreRollThenTheQueueThenSilence) {
  PlaybackRing ring(2, 48000);
  // Counted in samples over both channels: 2 * 48000 * 120 / 1000 = 11520. Multiplying first keeps
  // the integer division exact.
  const size_t pre_roll = 2 * 48000 * 120 / 1000;  // 120 ms of stereo
  std::vector<float> chunk(1000, 0.5f);
  ring.append(chunk);
  // Prefilled with -1, a value that neither silence nor the chunk has, so a sample that fill
  // leaves untouched is noticed. The length covers the pre-roll, the 1000 queued samples and 500
  // more on an empty queue.
  std::vector<float> out(pre_roll + 1500, -1.0f);
  ring.fill(out);
  for (size_t i = 0; i < pre_roll; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  for (size_t i = pre_roll; i < pre_roll + 1000; ++i) ASSERT_EQ(out[i], 0.5f) << i;
  for (size_t i = pre_roll + 1000; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
  // Later an empty queue plays silence at once, and new samples play at once.
  ring.append(chunk);
  // The pre-roll is spent once per ring: this second fill has to start with 0.5 rather than with
  // another 120 ms of zeros.
  std::vector<float> next(10, -1.0f);
  ring.fill(next);
  EXPECT_EQ(next[0], 0.5f);
}

TEST(Playback, RingKeepsTheNewestSecond) {
  struct Case {
    const char* name;
    std::vector<size_t> chunks;  // sizes of the appended chunks, each counting on from the last
  };
  const size_t second = 48000;  // mono 48 kHz
  // The totals are 72000, 65000 and 48000 samples, so the first two must lose their oldest 24000
  // and 17000 while the third sits exactly on the limit and loses nothing.
  const std::vector<Case> cases = {
      {"one burst longer than a second", {second + second / 2}},
      {"many chunks adding up to more", {20000, 20000, 20000, 5000}},
      {"exactly a second", {second}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaybackRing ring(1, 48000);
    // Every sample's value is its position in the stream. A float holds whole numbers exactly up
    // to 2^24, far above the 72000 reached here.
    float next = 0;
    for (size_t size : c.chunks) {
      std::vector<float> chunk(size);
      for (float& x : chunk) x = next++;
      ring.append(chunk);
    }
    ASSERT_EQ(ring.queued(), std::min<size_t>(second, static_cast<size_t>(next)));
    // So far behind, playback skips to the newest 120 ms after its pre-roll.
    std::vector<float> out(5760 + 5760);
    // The first 5760 samples are the pre-roll and the other 5760 are the newest 120 ms. For the
    // 72000 burst that means out[5760] is 66240 and the last sample 71999, after which nothing is
    // left in the queue.
    ring.fill(out);
    EXPECT_EQ(out[5760], next - 5760);
    EXPECT_EQ(out.back(), next - 1);
    EXPECT_EQ(ring.queued(), 0u);
  }
}

// 60 ms frames arrive as a device plays 10 ms blocks. Audio that comes in late and all at once
// (a connection that held it) must not stay a lasting delay; ordinary bunching plays through.
TEST(Playback, RingCatchesUpWhenFarBehindAndOnlyThen) {
  constexpr size_t kFrame = 2880;  // 60 ms, mono 48 kHz
  constexpr size_t kBlock = 480;   // 10 ms
  struct Case {
    const char* name;
    int held_ms;         // frames due from 1 s on held back this long, then delivered at once
    bool skips;          // whether some audio is never played
    // Measured right after a fill. Steady flow may reach the 5760 samples of the pre-roll plus the
    // frame that has just come in, 8640 in all.
    size_t depth_after;  // the most samples queued once the flow is steady again
  };
  // 180 ms held means the frames due at 1020, 1080 and 1140 arrive with the one at 1200: 11520
  // samples, which drain to 8640 before the next frame and so never stand above 240 ms. 420 ms
  // held delivers eight frames, 23040 samples: less than half a second, so only the rule about a
  // full second above 240 ms can cut them back. Three seconds held goes past the half-second limit
  // at once.
  const std::vector<Case> cases = {
      {"steady flow", 0, false, 5760 + kFrame},
      {"180 ms delivered at once play through", 180, false, 5760 + 4 * kFrame},
      {"420 ms delivered at once leave no lasting delay", 420, true, 5760 + kFrame},
      {"three seconds held skip back to the usual depth", 3000, true, 5760 + kFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaybackRing ring(1, 48000);
    float next = 1;  // each sample is its own index, silence is 0
    float expected = 1;
    size_t skipped = 0, depth_after = 0;
    int held = 0;
    std::vector<float> block(kBlock);
    for (int ms = 0; ms < 9000; ms += 10) {
      if (ms % 60 == 0) {
        // A held frame still falls due and adds to the count; the first due time after the hold
        // then delivers the whole backlog in one go.
        const bool holding = ms >= 1000 && ms < 1000 + c.held_ms;
        held += 1;
        for (; !holding && held > 0; --held) {
          std::vector<float> chunk(kFrame);
          for (float& x : chunk) x = next++;
          ring.append(chunk);
        }
      }
      ring.fill(block);
      for (float x : block) {
        if (x == 0.0f) continue;  // the pre-roll, and silence while frames are held
        EXPECT_GE(x, expected) << "played in order, once";
        // Adds the size of each jump in the index. Playing on without a gap adds 0, and a sample
        // played twice fails the check above first.
        skipped += static_cast<size_t>(x - expected);
        expected = x + 1;
      }
      // The hold ends at 1000 + held_ms, so 2.5 s pass before depth is measured. That leaves room
      // for the full second the ring has to watch before it cuts a standing delay.
      if (ms > 3500 + c.held_ms) depth_after = std::max(depth_after, ring.queued());
    }
    EXPECT_EQ(skipped > 0, c.skips) << skipped;
    EXPECT_LE(depth_after, c.depth_after);
  }
}

TEST(Playback, FeederConvertsRateAndChannels) {
  struct Case {
    const char* name;
    uint16_t device_channels;
    uint32_t device_rate;
    uint32_t source_rate;
    lxst::AudioFrame frame;
    // Samples over all channels: 1440 mono frames at double the rate are 2880 frames, times two
    // channels 5760; 480 stereo pairs mixed to mono are 480.
    size_t want_samples;
  };
  std::vector<float> ramp(1440);
  // A ramp gives each source sample its own value, so reading the wrong index or skipping the
  // interpolation changes the result; a constant level would hide both.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.4f * static_cast<float>(i) / 1440.0f;
  std::vector<float> stereo;
  for (size_t i = 0; i < 480; ++i) {
    stereo.push_back(0.3f);
    stereo.push_back(-0.1f);
  }
  const std::vector<Case> cases = {
      {"24 kHz mono on a 48 kHz stereo device", 2, 48000, 24000, playback_frame(ramp, 1), 5760},
      {"stereo on a mono device", 1, 24000, 24000, playback_frame(stereo, 2), 480},
      {"equal rates and channels", 1, 24000, 24000, playback_frame(ramp, 1), 1440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaybackShaper shaper(c.device_channels, c.device_rate, c.source_rate);
    std::vector<float> out = shaper.shape(c.frame);
    ASSERT_EQ(out.size(), c.want_samples);
    const size_t n = c.device_channels;
    // 20 ms of samples over all channels: 1920 on the 48 kHz stereo device, which is 960 frames.
    // Inside it the two channels of one frame have different gains, so comparisons start at fade /
    // n.
    const size_t fade = n * (c.device_rate / 50);
    // The fade-in counts samples, not frames: past it the channels are equal.
    for (size_t f = fade / n; f < out.size() / n; ++f) {
      for (size_t j = 1; j < n; ++j) ASSERT_EQ(out[f * n + j], out[f * n]) << "channels equal at " << f;
    }
    // The mono output here is 480 samples, exactly as long as the fade, so the loop above has
    // nothing to compare. The last sample, k = 479, has a gain of 480/480 and is already at full
    // level.
    if (c.frame.channels() == 2) {
      // The mean, 0.1, through the limiter.
      EXPECT_NEAR(out[out.size() - 1], soft_limit(0.1f), 1e-6f);
    } else {
      // Past the fade, sample f of the device is the source at f / 2 through the limiter.
      const double ratio = double(c.source_rate) / c.device_rate;
      // Stopping two frames early keeps ramp[i0 + 1] inside the ramp: at ratio 0.5, f = 2877 reads
      // indexes 1438 and 1439, while f = 2878 would read 1440. The odd step makes f alternate
      // between a source sample and the midpoint of two.
      for (size_t f = fade / n; f < out.size() / n - 2; f += 97) {
        const double p = f * ratio;
        const size_t i0 = static_cast<size_t>(p);
        const float x = ramp[i0] + (ramp[i0 + 1] - ramp[i0]) * static_cast<float>(p - i0);
        EXPECT_NEAR(out[f * n], soft_limit(x), 1e-6f) << f;
      }
    }
  }
}

TEST(Playback, FeederFadesInOnceAtItsStart) {
  PlaybackShaper shaper(1, 24000, 24000);
  const std::vector<float> level(1440, 0.2f);
  std::vector<float> first = shaper.shape(playback_frame(level, 1));
  const size_t fade = 24000 / 50;
  // The gain is (k + 1) / 480, so the first sample is quiet but not zero and k = 479 reaches the
  // full level with no step into sample 480.
  for (size_t k = 0; k < fade; ++k)
    EXPECT_NEAR(first[k], soft_limit(0.2f * (k + 1) / float(fade)), 1e-6f) << k;
  EXPECT_NEAR(first[fade], soft_limit(0.2f), 1e-6f);
  // The same shaper is used again because the fade's progress lives in it. A fade restarting with
  // each frame would be heard as a pulse every 60 ms.
  std::vector<float> second = shaper.shape(playback_frame(level, 1));
  EXPECT_NEAR(second[0], soft_limit(0.2f), 1e-6f);
}

TEST(Playback, LimiterAndDeviceFormats) {
  EXPECT_EQ(soft_limit(1.0f), 0.98f);
  EXPECT_EQ(soft_limit(-1.0f), -0.98f);
  EXPECT_NEAR(soft_limit(0.1f), 0.185f / (1 + 0.35f * 0.185f), 1e-7f);
  EXPECT_EQ(soft_limit(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  // Infinity counts as bad input and becomes silence, not the 0.98 that a finite loud sample is
  // held to.
  EXPECT_EQ(soft_limit(std::numeric_limits<float>::infinity()), 0.0f);

  struct Case {
    const char* name;
    float queued;  // what the ring holds past its pre-roll
    int16_t want_i16;
    uint16_t want_u16;
  };
  // The wanted values follow x * 32767 for i16 and (x + 1) / 2 * 65535 for u16, both cut to whole
  // numbers: 0.5 gives 16383.5, so 16383, and 49151.25, so 49151. Negative full scale is -32767,
  // not the type's lowest value.
  const std::vector<Case> cases = {
      {"silence", 0.0f, 0, 32767},
      {"full scale", 1.0f, 32767, 65535},
      {"negative full scale", -1.0f, -32767, 0},
      {"half", 0.5f, 16383, 49151},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> scratch;
    std::vector<float> chunk(10, c.queued);
    // One ring for each format, since a fill uses up the queued sample. The scratch buffer, in
    // contrast, is deliberately shared by the three calls.
    PlaybackRing a(1, 0), b(1, 0), f(1, 0);  // no pre-roll at rate 0
    a.append(chunk);
    b.append(chunk);
    f.append(chunk);
    std::vector<int16_t> i16(10);
    std::vector<uint16_t> u16(10);
    std::vector<float> f32(10);
    fill_playback_block(a, scratch, std::span<int16_t>(i16));
    fill_playback_block(b, scratch, std::span<uint16_t>(u16));
    fill_playback_block(f, scratch, std::span<float>(f32));
    // A ring of rate 0 holds one sample at most: the rest is silence.
    EXPECT_EQ(i16[0], c.want_i16);
    EXPECT_EQ(u16[0], c.want_u16);
    EXPECT_EQ(f32[0], c.queued);
    // Silence in an unsigned format is its midpoint; a 0 here would be full negative level.
    EXPECT_EQ(u16[5], 32767);
  }
}

// The feeder runs on ctx and so advances only while a test runs that context. The streams are
// locals of the tests and are destroyed before the fixture's context and clock.
class SpeakerStreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  asio::io_context ctx;

  std::shared_ptr<PacedHost> host(PacedDeviceOptions playback) {
    return std::make_shared<PacedHost>(PacedDeviceOptions{}, playback, clock, false);
  }
};

TEST_F(SpeakerStreamTest, PlaysAfterItsPreRollAndSilenceOnceTheSenderCloses) {
  PacedDeviceOptions options;
  options.default_config = {2, 48000, SampleFormat::U16};
  auto paced = host(options);
  auto [cmd_tx, cmd_rx] = base::channel<lxst::telephony::TelephonyCommand>(4);
  auto built = base::async_test::run_to_end(ctx, build_speaker_stream(paced, 24000, cmd_tx, ctx.get_executor()));
  ASSERT_TRUE(built) << built.error();
  auto command = cmd_rx.try_recv();
  ASSERT_TRUE(command.has_value());
  // The command owns the frame sender, so keeping it here keeps the channel open, and destroying
  // it later is what ends the feeder.
  auto attach = std::get<lxst::telephony::command::AttachAudioOutput>(std::move(*command));

  // Three frames queued before the device asks for anything.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(attach.frames.try_send(playback_frame(std::vector<float>(1440, 0.25f), 1)));
  base::async_test::run_ready(ctx);
  // Each frame becomes 2880 stereo frames, 5760 samples; three make 17280, or 180 ms. This is
  // below half a second, so the first fill cuts nothing.
  EXPECT_EQ(built->ring()->queued(), 3u * 2880 * 2);
  paced->step(30);
  const auto played = paced->played();
  ASSERT_EQ(played.size(), 30u);
  // The tolerance is for the U16 device: silence travels as 32767, which is not exactly zero when
  // turned back into a float.
  for (size_t b = 0; b < 12; ++b)
    for (float x : played[b].samples) ASSERT_NEAR(x, 0.0f, 1e-4f) << "pre-roll block " << b;
  EXPECT_NEAR(played[20].samples[0], soft_limit(0.25f), 1e-4f);

  // The sender gone, the feeder ends; the device keeps running on silence.
  { auto gone = std::move(attach); }
  // The feeder sees the closed channel only when it is resumed, so the context has to run until
  // the task reports its end.
  ASSERT_TRUE(base::async_test::run_until(ctx, [&] { return built->feeder().is_finished(); }));
  paced->step(40);
  const auto later = paced->played();
  ASSERT_EQ(later.size(), 70u);
  for (float x : later.back().samples) EXPECT_NEAR(x, 0.0f, 1e-4f);
}

TEST_F(SpeakerStreamTest, FailuresGiveTheirTexts) {
  auto [cmd_tx, cmd_rx] = base::channel<lxst::telephony::TelephonyCommand>(4);
  {
    PacedDeviceOptions options;
    options.default_config = {1, 48000, SampleFormat::I16};
    auto paced = host(options);
    paced->fail_builds(Direction::Playback, "busy");
    auto built = base::async_test::run_to_end(ctx, build_speaker_stream(paced, 24000, cmd_tx, ctx.get_executor()));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "Failed to build i16 speaker stream: busy");
  }
  {
    PacedDeviceOptions options;
    options.default_error = "unplugged";
    // Both errors are needed: a failed default configuration alone leads to the fallback of
    // enumerating configurations, and the final text joins the two causes.
    options.enumerate_error = "unplugged";
    auto paced = host(options);
    auto built = base::async_test::run_to_end(ctx, build_speaker_stream(paced, 24000, cmd_tx, ctx.get_executor()));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(),
              "Failed to read speaker configuration: unplugged; fallback configuration failed: failed to enumerate "
              "speaker configurations: unplugged");
  }
  {
    auto paced = host({});
    auto [closed_tx, closed_rx] = base::channel<lxst::telephony::TelephonyCommand>(4);
    { auto gone = std::move(closed_rx); }
    auto built = base::async_test::run_to_end(ctx, build_speaker_stream(paced, 24000, closed_tx, ctx.get_executor()));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "Failed to start LXST speaker stream: channel closed");
    // Attaching failed after the service's receiver was gone, and no device stream may outlive the
    // failed build.
    EXPECT_EQ(paced->live_streams(Direction::Playback), 0u);
  }
}

TEST_F(SpeakerStreamTest, HostileFramesAndBlocksStayBounded) {
  struct Case {
    const char* name;
    StreamConfig device;
    size_t block_frames;
  };
  const std::vector<Case> cases = {
      {"blocks of one frame", {2, 48000, SampleFormat::F32}, 1},
      {"blocks of a whole second", {1, 48000, SampleFormat::I16}, 48000},
      {"768 kHz", {2, 768000, SampleFormat::F32}, 7680},
      {"1 Hz", {1, 1, SampleFormat::F32}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacedDeviceOptions options;
    options.default_config = c.device;
    options.block_frames = c.block_frames;
    // Looks at the samples the device receives, after limiter and format conversion, so a
    // non-finite input that slipped through any stage is caught here.
    options.sink = [](base::MonoInstant, std::span<const float> samples) {
      for (float x : samples) ASSERT_TRUE(std::isfinite(x));
    };
    auto paced = host(options);
    auto [cmd_tx, cmd_rx] = base::channel<lxst::telephony::TelephonyCommand>(4);
    auto built = base::async_test::run_to_end(ctx, build_speaker_stream(paced, 24000, cmd_tx, ctx.get_executor()));
    ASSERT_TRUE(built);
    auto attach = std::get<lxst::telephony::command::AttachAudioOutput>(std::move(*cmd_rx.try_recv()));
    std::vector<float> odd(1440, 0.5f);
    // At 48 kHz or 768 kHz the new samples between two source samples mix both, so one bad input
    // can spoil several outputs.
    odd[3] = std::numeric_limits<float>::quiet_NaN();
    odd[4] = std::numeric_limits<float>::infinity();
    // Each turn brings in 60 ms of audio while the device takes two blocks, in the first case just
    // two sample frames. Input far outruns output, and the queue must still stay within its
    // maximum.
    for (int i = 0; i < 40; ++i) {
      (void)attach.frames.try_send(playback_frame(odd, 1));
      base::async_test::run_ready(ctx);
      paced->step(2);
      EXPECT_LE(built->ring()->queued(), built->ring()->maximum_length());
    }
  }
}

}  // namespace
}  // namespace corvanta::runtime::audio
