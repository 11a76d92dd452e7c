// The real ALSA library with no sound card: a temporary HOME whose .asoundrc makes "default" and a
// few named devices plugs over the file plugin (capture reads a file, playback writes one, the
// null device below). ALSA runs them unpaced, so these tests check configurations, conversions
// and the flow of samples, never timing.

#include "corvanta-runtime/voice/audio/alsa_device.hpp"

#include "base/async_testing.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-runtime/voice/audio/capture.hpp"
#include "corvanta-runtime/voice/audio/playback.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::runtime::audio {
namespace {

// A row of the device table has three uses: it pins one plug's slave to a single format, rate and
// channel count in .asoundrc, it shapes the tone file that device captures, and it holds the
// values the tests expect back. The fixture writes the files and switches HOME once for the suite.
// Stream callbacks run on the stream's own thread, so a test that checks samples waits until
// enough have passed and drops the stream before it looks at them. Expected samples are recomputed
// from the frame number rather than read from a reference file.
struct AlsaTestDevice {
  const char* name;
  const char* alsa_format;
  SampleFormat format;
  uint32_t rate;
  uint16_t channels;
};

// One device per format; "default" is left free to take anything.
constexpr AlsaTestDevice kAlsaTestDevices[] = {
    {"corvanta_s16", "S16_LE", SampleFormat::I16, 48000, 1},
    {"corvanta_u16", "U16_LE", SampleFormat::U16, 44100, 2},
    {"corvanta_f32", "FLOAT_LE", SampleFormat::F32, 48000, 1},
};

// The samples the capture files hold: a 1 kHz tone at three quarters of full scale.
float alsa_test_tone(uint64_t frame, uint32_t rate) {
  // The phase is worked out in double from the frame number alone, so any frame can be checked
  // without the ones before it. At 48000 a cycle is 48 frames and frame 12 is the 0.75 peak; at
  // 44100 a cycle is 44.1 frames.
  return 0.75f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(frame) / rate));
}

// Maps -1..1 onto the full range of the sample type, rounding to nearest. The peak 0.75 becomes
// 24575 as int16_t. As uint16_t, 0 gives 32767.5, which lround takes away from zero to 32768.
// Float passes through untouched.
template <typename Sample>
Sample alsa_test_encode(float x) {
  if constexpr (std::is_same_v<Sample, int16_t>)
    return static_cast<int16_t>(std::lround(x * 32767.0f));
  else if constexpr (std::is_same_v<Sample, uint16_t>)
    return static_cast<uint16_t>(std::lround((x + 1.0f) / 2.0f * 65535.0f));
  else
    return x;
}

// Writes headerless interleaved samples, the same value in each channel of a frame, so sample i
// belongs to frame i / channels. Only the rate and channel count of `d` are used; Sample has to
// agree with its format by the caller's choice. The bytes go out in host order, which matches the
// _LE formats on a little-endian machine.
template <typename Sample>
void alsa_test_write_tone(const std::filesystem::path& path, const AlsaTestDevice& d, double seconds) {
  std::ofstream out(path, std::ios::binary);
  const auto frames = static_cast<uint64_t>(seconds * d.rate);
  for (uint64_t f = 0; f < frames; ++f)
    for (uint16_t c = 0; c < d.channels; ++c) {
      const Sample s = alsa_test_encode<Sample>(alsa_test_tone(f, d.rate));
      out.write(reinterpret_cast<const char*>(&s), sizeof s);
    }
}

class AlsaDeviceTest : public ::testing::Test {
 protected:
  // Runs once, before the first test opens a device, because ALSA finds .asoundrc through HOME.
  // The directory is shared by the whole suite, so tests that play to the same device write the
  // same .out path.
  static void SetUpTestSuite() {
    dir_ = new base::TempDir("alsa_device_test");
    const auto root = dir_->path();
    std::string rc;
    // `key` is how .asoundrc names the device ("!default" replaces the system's own).
    auto file_pcm = [&](const std::string& key, const std::string& name, const std::string& slave) {
      // The plug sits on top and converts; what `slave` pins is what it must deliver to the file
      // device below. An empty `slave` pins nothing.
      rc += "pcm." + key + " {\n  type plug\n  slave {\n    pcm \"" + name + "_file\"\n" + slave + "  }\n}\n";
      // The file device has the null device as its slave, so no hardware clock holds a stream
      // back. Playback goes to <name>.out and capture comes from <name>.in, both raw, with no
      // header to tell their format.
      rc += "pcm." + name + "_file {\n  type file\n  slave.pcm \"null\"\n  format \"raw\"\n  file \"" +
            (root / (name + ".out")).string() + "\"\n  infile \"" + (root / (name + ".in")).string() + "\"\n}\n";
    };
    file_pcm("!default", "default", "");
    // Its output is a pipe the test fills and never reads.
    file_pcm("corvanta_stuck", "corvanta_stuck", "    format S16_LE\n    rate 48000\n    channels 1\n");
    for (const AlsaTestDevice& d : kAlsaTestDevices)
      file_pcm(d.name, d.name,
               std::string("    format ") + d.alsa_format + "\n    rate " + std::to_string(d.rate) +
                   "\n    channels " + std::to_string(d.channels) + "\n");
    std::ofstream(root / ".asoundrc") << rc;

    // A raw file is read in whatever format the stream settles on. 16-bit stereo at 48000 is what
    // default_config() picks when a device leaves everything open: the first entry of its format
    // list, and 2 and 48000 unclamped.
    alsa_test_write_tone<int16_t>(root / "default.in", {"default", "", SampleFormat::I16, 48000, 2}, 2.0);
    alsa_test_write_tone<int16_t>(root / "corvanta_s16.in", kAlsaTestDevices[0], 2.0);
    alsa_test_write_tone<uint16_t>(root / "corvanta_u16.in", kAlsaTestDevices[1], 2.0);
    alsa_test_write_tone<float>(root / "corvanta_f32.in", kAlsaTestDevices[2], 2.0);

    // Copied into a string before setenv, which may invalidate the pointer getenv returned. The
    // optional stays empty when HOME was not set, so teardown can unset it again instead of
    // leaving it empty.
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    setenv("HOME", root.c_str(), 1);
  }

  static void TearDownTestSuite() {
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
    else
      unsetenv("HOME");
    delete dir_;
    dir_ = nullptr;
  }

  static std::filesystem::path path(const std::string& name) { return dir_->path() / name; }

  asio::io_context ctx;
  // The microphone streams are given its address. As a fixture member it outlives the streams,
  // which are locals of the test body.
  std::atomic<bool> muted{false};

  // Static because the suite's setup fills it before any fixture object exists, while `ctx` and
  // `muted` are new for each test.
  static inline base::TempDir* dir_ = nullptr;
  static inline std::optional<std::string> old_home_;
};

TEST_F(AlsaDeviceTest, ConfigurationsOfTheDevicesUnderThePlug) {
  for (const AlsaTestDevice& d : kAlsaTestDevices) {
    SCOPED_TRACE(d.name);
    AlsaHost host(d.name);
    for (Direction direction : {Direction::Capture, Direction::Playback}) {
      auto device = host.open_default(direction);
      ASSERT_TRUE(device) << device.error();
      auto config = (*device)->default_config();
      ASSERT_TRUE(config) << config.error();
      // The pinned slave leaves default_config() one choice: for corvanta_u16 the preferred 48000
      // is clamped to 44100, and for the mono devices the preferred 2 channels to 1.
      EXPECT_EQ(*config, (StreamConfig{d.channels, d.rate, d.format}));
      auto ranges = (*device)->supported_configs();
      ASSERT_TRUE(ranges) << ranges.error();
      // One format times one channel count makes one range. More would mean that the plug's own
      // conversions were listed, which the native flags are there to prevent.
      ASSERT_EQ(ranges->size(), 1u);
      EXPECT_EQ((*ranges)[0].channels, d.channels);
      EXPECT_EQ((*ranges)[0].min_rate, d.rate);
      EXPECT_EQ((*ranges)[0].max_rate, d.rate);
      EXPECT_EQ((*ranges)[0].format, d.format);
    }
  }
  // Opening already fails in open_default(), before any stream is built, and the message carries
  // the name that was asked for.
  auto missing = AlsaHost("corvanta_no_such_device").open_default(Direction::Capture);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("corvanta_no_such_device"), std::string::npos) << missing.error();
}

TEST_F(AlsaDeviceTest, CapturedSamplesArriveConvertedInEveryFormat) {
  for (const AlsaTestDevice& d : kAlsaTestDevices) {
    SCOPED_TRACE(d.name);
    // The temporary host may go away at once: the device keeps its own copy of the PCM name and
    // opens it again for the stream.
    auto device = *AlsaHost(d.name).open_default(Direction::Capture);
    // What the callback captures is declared before the stream, so that a failed assertion, which
    // returns early, destroys the stream first.
    std::mutex mutex;
    std::vector<float> got;  // guarded by mutex
    std::atomic<size_t> errors{0};
    // A tenth of a second counted in samples, not frames: 4800 for the mono devices, 44100 / 10 *
    // 2 = 8820 for the stereo one.
    const size_t wanted = d.rate / 10 * d.channels;
    auto stream = device->build_capture_stream(
        {d.channels, d.rate, d.format},
        [&](const CapturedBlock& block) {
          std::lock_guard lock(mutex);
          std::visit(
              [&](const auto& samples) {
                for (auto s : samples) {
                  // The unpaced device goes on delivering until the stream is dropped; this keeps
                  // the vector from growing without end and leaves it unchanged once it is full.
                  if (got.size() >= wanted) return;
                  using Sample = std::decay_t<decltype(s)>;
                  // The inverse of alsa_test_encode, up to its rounding.
                  if constexpr (std::is_same_v<Sample, int16_t>)
                    got.push_back(s / 32767.0f);
                  else if constexpr (std::is_same_v<Sample, uint16_t>)
                    got.push_back(s / 65535.0f * 2.0f - 1.0f);
                  else
                    got.push_back(s);
                }
              },
              block);
        },
        [&](const std::string&) { ++errors; });
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE(base::async_test::run_until(ctx, [&] {
      std::lock_guard lock(mutex);
      return got.size() >= wanted;
    }));
    stream->reset();
    // A 16-bit step is about 3e-5 on this scale, so rounding costs about 1.5e-5 and the tolerance
    // leaves room for float arithmetic. Sample 0 must be frame 0 of the file: a lost or repeated
    // frame shifts the tone and fails here.
    for (size_t i = 0; i < wanted; ++i)
      ASSERT_NEAR(got[i], alsa_test_tone(i / d.channels, d.rate), 1e-4f) << i;
    // The stream reports each overrun even when it recovers, so zero means that the samples came
    // without a gap the device noticed.
    EXPECT_EQ(errors.load(), 0u);
  }
}

TEST_F(AlsaDeviceTest, AU16StereoMicrophoneAt44100IsResampledToTheProfile) {
  auto host = std::make_shared<AlsaHost>("corvanta_u16");
  auto [cmd_tx, cmd_rx] = base::channel<lxst::telephony::TelephonyCommand>(4);
  // 1440 samples at 24000 Hz are 60 ms, the length the frequency below is computed with.
  const CaptureParams medium{1, 1440, 24000, 0x40};
  auto built = base::async_test::run_to_end(ctx, build_microphone_stream(host, medium, cmd_tx, &muted));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->device_config(), (StreamConfig{2, 44100, SampleFormat::U16}));
  // The build has already queued this command when it ends, so one try_recv is enough; its
  // `frames` is where the captured audio arrives.
  auto attach = std::get<lxst::telephony::command::AttachAudioInput>(std::move(*cmd_rx.try_recv()));
  std::vector<lxst::AudioFrame> frames;
  ASSERT_TRUE(base::async_test::run_until(ctx, [&] {
    while (auto frame = attach.frames.try_recv()) frames.push_back(std::move(*frame));
    return frames.size() >= 6;
  }));
  // Assigning an error destroys the stream that was held. The frames already collected are the
  // test's own.
  built = std::unexpected("stopped");
  // The 1 kHz tone at 24 kHz: two zero crossings a millisecond; played at the device's rate it
  // would be 1.84 kHz.
  const std::vector<float>& x = frames[5].samples();
  ASSERT_EQ(x.size(), 1440u);
  size_t crossings = 0;
  for (size_t i = 1; i < x.size(); ++i) crossings += (x[i - 1] < 0) != (x[i] < 0);
  // 60 ms of 1 kHz hold 120 crossings, and 120 / 2 / 0.060 = 1000. The tolerance accepts 116 to
  // 124 crossings, enough for the frame's edges but far from the unresampled rate.
  EXPECT_NEAR(static_cast<double>(crossings) / 2.0 / 0.060, 1000.0, 40.0);
}

// The chain runs on the 16-bit unsigned device, whose silence is the telling one; the other
// formats are covered by the raw callbacks above and below.
TEST_F(AlsaDeviceTest, SpeakerSilenceThroughTheWholeChainIsTheFormatsMidpoint) {
  {
    const AlsaTestDevice& d = kAlsaTestDevices[1];
    SCOPED_TRACE(d.name);
    auto host = std::make_shared<AlsaHost>(d.name);
    auto [cmd_tx, cmd_rx] = base::channel<lxst::telephony::TelephonyCommand>(4);
    auto built = base::async_test::run_to_end(ctx, build_speaker_stream(host, 24000, cmd_tx, ctx.get_executor()));
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->device_config(), (StreamConfig{d.channels, d.rate, d.format}));
    const size_t bytes_per_sample = d.format == SampleFormat::F32 ? 4 : 2;
    // Unpaced, the device runs through its pre-roll before a frame could be timed into it:
    // the file shows the format's silence.
    // The file plugin writes its file out when the stream closes.
    const size_t want_bytes = static_cast<size_t>(d.rate) * d.channels * bytes_per_sample * 120 / 1000;
    ASSERT_TRUE(base::async_test::run_until(ctx, [&] { return built->ring()->pre_roll_done(); }));
    built = std::unexpected("stopped");
    ASSERT_GE(std::filesystem::file_size(path(std::string(d.name) + ".out")), want_bytes);
    std::ifstream in(path(std::string(d.name) + ".out"), std::ios::binary);
    std::vector<char> bytes(want_bytes);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    for (size_t i = 0; i < want_bytes; i += bytes_per_sample) {
      if (d.format == SampleFormat::U16) {
        uint16_t s;
        std::memcpy(&s, bytes.data() + i, 2);
        // The midpoint of 0..65535 with its fraction dropped. It is written out because
        // alsa_test_encode rounds the same 32767.5 up to 32768.
        ASSERT_EQ(s, 32767) << i;
      } else if (d.format == SampleFormat::I16) {
        int16_t s;
        std::memcpy(&s, bytes.data() + i, 2);
        ASSERT_EQ(s, 0) << i;
      } else {
        float s;
        std::memcpy(&s, bytes.data() + i, 4);
        ASSERT_EQ(s, 0.0f) << i;
      }
    }
  }
}

TEST_F(AlsaDeviceTest, PlaybackCallbackSamplesReachTheDeviceInItsFormat) {
  for (const AlsaTestDevice& d : kAlsaTestDevices) {
    SCOPED_TRACE(d.name);
    auto device = *AlsaHost(d.name).open_default(Direction::Playback);
    // Counts samples over all channels. Only the stream's thread stores to it, so loading it,
    // counting in `n` and storing the result loses nothing; the test thread just polls it.
    std::atomic<uint64_t> written{0};
    auto stream = device->build_playback_stream(
        {d.channels, d.rate, d.format},
        [&](const PlaybackBlock& block) {
          std::visit(
              [&](const auto& out) {
                using Sample = typename std::decay_t<decltype(out)>::value_type;
                uint64_t n = written.load();
                // The division gives both channels of a frame the same value: samples 0 and 1 are
                // frame 0, samples 2 and 3 frame 1. The span is const but its elements are not, so
                // the assignment reaches the device's buffer.
                for (auto& s : out) s = alsa_test_encode<Sample>(alsa_test_tone(n++ / d.channels, d.rate));
                written = n;
              },
              block);
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    const size_t bytes_per_sample = d.format == SampleFormat::F32 ? 4 : 2;
    const size_t samples = d.rate / 10 * d.channels;
    ASSERT_TRUE(base::async_test::run_until(ctx, [&] { return written.load() >= samples; }));
    // The stream has to close before the file is read, since the file device may still hold
    // samples until then.
    stream->reset();
    std::ifstream in(path(std::string(d.name) + ".out"), std::ios::binary);
    std::vector<char> bytes(samples * bytes_per_sample);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    for (size_t i = 0; i < samples; ++i) {
      const float want = alsa_test_tone(i / d.channels, d.rate);
      if (d.format == SampleFormat::U16) {
        uint16_t s;
        std::memcpy(&s, bytes.data() + i * 2, 2);
        ASSERT_EQ(s, alsa_test_encode<uint16_t>(want)) << i;
      } else if (d.format == SampleFormat::I16) {
        int16_t s;
        std::memcpy(&s, bytes.data() + i * 2, 2);
        ASSERT_EQ(s, alsa_test_encode<int16_t>(want)) << i;
      } else {
        float s;
        std::memcpy(&s, bytes.data() + i * 4, 4);
        // Exact equality works because the stream's format, rate and channels equal the slave's,
        // so the plug has nothing to convert, and the tone function gives the same float for the
        // same frame.
        ASSERT_EQ(s, want) << i;
      }
    }
  }
}

// A device that stops taking samples (a sound server that hangs, a pipe nobody reads) holds its
// stream's thread in a write: dropping the stream still returns at once, and the device closes
// on its own once it lets go.
TEST_F(AlsaDeviceTest, AStreamStuckInItsDeviceIsDroppedWithoutWaitingForIt) {
  std::signal(SIGPIPE, SIG_IGN);  // the closed pipe ends the stuck write with an error instead
  const auto fifo = path("corvanta_stuck.out");
  // mkfifo fails on a path that exists, and an earlier open of the device may have left a plain
  // file there.
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end comes first: without a reader, a blocking open for writing would wait. O_NONBLOCK
  // lets this open return although nobody writes yet.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);
  auto device = AlsaHost("corvanta_stuck").open_default(Direction::Playback);
  ASSERT_TRUE(device) << device.error();
  // The callback leaves the buffer as it is, since only the number of bytes matters. The
  // configuration equals the slave's, so a frame stays 2 bytes in the pipe.
  auto stream = (*device)->build_playback_stream(
      {1, 48000, SampleFormat::I16}, [](const PlaybackBlock&) {}, [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  // Read back because the kernel may round the requested size up.
  const int pipe_size = ::fcntl(reader, F_GETPIPE_SZ);
  // Less room in the pipe than a 10 ms period takes: the stream's next write, atomic at this
  // size, cannot return.
  const int period_bytes = 48000 / 100 * 2;
  // With a 4096-byte pipe and 960-byte periods, four writes queue 3840 bytes and leave 256, too
  // few for a fifth.
  ASSERT_TRUE(base::async_test::run_until(ctx, [&] {
    int queued = 0;
    return ::ioctl(reader, FIONREAD, &queued) == 0 && pipe_size - queued < period_bytes;
  }));
  const auto before = std::chrono::steady_clock::now();
  stream->reset();
  // The destructor waits 300 ms for the close, then leaves it to a detached thread that shares
  // ownership of the PCM. One second allows for a slow machine and still fails if the destructor
  // joins the stuck thread itself.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  ::close(reader);
}

TEST_F(AlsaDeviceTest, DefaultDeviceCarriesACallBothWays) {
  auto host = std::make_shared<AlsaHost>();
  auto [cmd_tx, cmd_rx] = base::channel<lxst::telephony::TelephonyCommand>(4);
  const CaptureParams high{1, 2880, 48000, 0x50};
  auto mic = base::async_test::run_to_end(ctx, build_microphone_stream(host, high, cmd_tx, &muted));
  ASSERT_TRUE(mic) << mic.error();
  auto speaker = base::async_test::run_to_end(ctx, build_speaker_stream(host, 48000, cmd_tx, ctx.get_executor()));
  ASSERT_TRUE(speaker) << speaker.error();
  // Both builds send on the same channel, so the commands arrive in build order, microphone first.
  // Swapping the builds would make std::get throw.
  auto input = std::get<lxst::telephony::command::AttachAudioInput>(std::move(*cmd_rx.try_recv()));
  auto output = std::get<lxst::telephony::command::AttachAudioOutput>(std::move(*cmd_rx.try_recv()));
  size_t frames = 0;
  ASSERT_TRUE(base::async_test::run_until(ctx, [&] {
    while (auto frame = input.frames.try_recv()) {
      // EXPECT rather than ASSERT, which returns without a value and would not compile in a lambda
      // that returns bool.
      EXPECT_EQ(frame->samples().size(), 2880u);
      (void)output.frames.try_send(std::move(*frame));
      ++frames;
    }
    return frames >= 4;
  }));
  // Both streams end here, while the channels and `ctx` they were built with still exist.
  mic = std::unexpected("stopped");
  speaker = std::unexpected("stopped");
}

}  // namespace
}  // namespace corvanta::runtime::audio
