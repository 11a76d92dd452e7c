// Calls between two runtime processes on the ALSA path, through a corvanta-node hub: each
// process's "default" device is a plug over the file plugin whose microphone reads a named pipe
// this test feeds with a tone at real-time pace (A 1 kHz, B 440 Hz) and whose speaker writes a
// named pipe this test drains at the same pace. The tones are found again in what each speaker
// played: heard from the call's start, gone after a mute, and both sides clear a hang-up quickly.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/bytes.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/marker_phone.hpp"
#include "tests/harness/node_process.hpp"

namespace voice_alsa_call_process_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvanta::harness::MarkerPhone;
using corvanta::harness::NodeProcess;

constexpr uint32_t kRate = 48000;
constexpr size_t kBlock = kRate / 100;  // 10 ms, the pace of both pipes
constexpr size_t kWindow = kRate / 10;  // 100 ms, the span a tone is looked for in
constexpr auto kFrame = 60ms;           // QualityHigh, the calls' profile

// The strongest frequency between 200 Hz and 2 kHz of a Hann-windowed block, to 1 Hz.
double dominant_hz(const int16_t* x, size_t n) {
  std::vector<double> w(n);
  for (size_t i = 0; i < n; ++i)
    w[i] = x[i] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n)));
  double best = 0, best_hz = 0;
  for (int hz = 200; hz <= 2000; ++hz) {
    // Goertzel at hz.
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * hz / kRate);
    double s1 = 0, s2 = 0;
    for (double v : w) {
      const double s = v + k * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    if (power > best) best = power, best_hz = hz;
  }
  return best_hz;
}

double rms(const int16_t* x, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(n)) / 32768.0;
}

// One phone's sound card: the pipes, a feeder and a drainer, and what the speaker played with
// the instant each 10 ms block was taken from it.
class PipeSoundCard {
 public:
  PipeSoundCard(const std::filesystem::path& home, double tone_hz) : tone_hz_(tone_hz) {
    const auto mic = home / "mic.fifo";
    const auto speaker = home / "speaker.fifo";
    // Capture and playback apart: the file plugin also writes what a capture stream reads.
    auto plug = [](const std::string& name, const std::string& file, const std::string& infile) {
      return "pcm." + name + " {\n  type plug\n  slave {\n    pcm \"" + name +
             "_file\"\n    format S16_LE\n    rate 48000\n    channels 1\n  }\n}\npcm." + name +
             "_file {\n  type file\n  slave.pcm \"null\"\n  format \"raw\"\n  file \"" + file + "\"\n" +
             (infile.empty() ? "" : "  infile \"" + infile + "\"\n") + "}\n";
    };
    std::ofstream(home / ".asoundrc") << "pcm.!default {\n  type asym\n  playback.pcm \"speaker\"\n"
                                         "  capture.pcm \"mic\"\n}\n"
                                      << plug("speaker", speaker.string(), "") << plug("mic", "/dev/null", mic.string());
    ok_ = ::mkfifo(mic.c_str(), 0600) == 0 && ::mkfifo(speaker.c_str(), 0600) == 0;
    // Read and write ends held for the whole test, so that the devices never wait in an open;
    // one page each, so that neither pipe keeps a backlog of its own.
    mic_fd_ = ::open(mic.c_str(), O_RDWR | O_NONBLOCK);
    speaker_fd_ = ::open(speaker.c_str(), O_RDONLY | O_NONBLOCK);
    ok_ = ok_ && mic_fd_ >= 0 && speaker_fd_ >= 0 && ::fcntl(mic_fd_, F_SETPIPE_SZ, 4096) > 0 &&
          ::fcntl(speaker_fd_, F_SETPIPE_SZ, 4096) > 0;
    // The reader end of the speaker pipe must exist before a writer opens it.
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~PipeSoundCard() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (mic_fd_ >= 0) ::close(mic_fd_);
    if (speaker_fd_ >= 0) ::close(speaker_fd_);
  }
  bool ok() const { return ok_; }

  // Waits until `found` holds for the played blocks or `limit` passes; whether it held.
  bool wait_played(const std::function<bool(const PipeSoundCard&)>& found, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return found(*this); });
  }

  // The start of the first 100 ms window from `from` on whose strongest frequency is within 2 %
  // of `hz` at a level a tone has; nothing when none is. The caller holds the lock (inside
  // wait_played) or the card is idle.
  std::optional<Clock::time_point> tone_from(double hz, Clock::time_point from,
                                             std::optional<Clock::time_point> until = std::nullopt) const {
    for (size_t b = 0; b + kWindow / kBlock <= at_.size(); ++b) {
      if (at_[b] < from || (until && at_[b] > *until)) continue;
      const int16_t* x = played_.data() + b * kBlock;
      if (rms(x, kWindow) < 0.01) continue;
      if (std::abs(dominant_hz(x, kWindow) - hz) <= 0.02 * hz) return at_[b];
      b += kWindow / kBlock / 2 - 1;  // half-overlapping windows
    }
    return std::nullopt;
  }
  // For a failure's message: how much was played, and the loudest window's level and frequency.
  std::string describe() {
    std::lock_guard lock(mutex_);
    double loudest = 0, hz = 0;
    for (size_t b = 0; b + kWindow / kBlock <= at_.size(); b += kWindow / kBlock) {
      const double level = rms(played_.data() + b * kBlock, kWindow);
      if (level > loudest) loudest = level, hz = dominant_hz(played_.data() + b * kBlock, kWindow);
    }
    return std::to_string(at_.size()) + " blocks played, loudest window at " + std::to_string(loudest) + " of " +
           std::to_string(hz) + " Hz";
  }
  // Whether blocks from `from` on span `length` at least.
  bool played_through(Clock::time_point from, std::chrono::milliseconds length) const {
    return !at_.empty() && at_.back() >= from + length;
  }

 private:
  void run() {
    auto next = Clock::now();
    uint64_t phase = 0;
    std::vector<int16_t> out(kBlock), in(kBlock);
    while (!stop_) {
      next += 10ms;
      std::this_thread::sleep_until(next);  // the device clock of this fake sound card
      for (auto& s : out) {
        s = static_cast<int16_t>(
            16000.0 * std::sin(2.0 * std::numbers::pi * tone_hz_ * static_cast<double>(phase++) / kRate));
      }
      (void)!::write(mic_fd_, out.data(), out.size() * 2);  // a full pipe drops the block, as a card does
      const ssize_t n = ::read(speaker_fd_, in.data(), in.size() * 2);
      if (n <= 0) continue;
      std::lock_guard lock(mutex_);
      // Whole blocks only: a partial read is padded with what came.
      played_.insert(played_.end(), in.begin(), in.begin() + n / 2);
      played_.resize(played_.size() + (kBlock - static_cast<size_t>(n) / 2), 0);
      at_.push_back(Clock::now());
      changed_.notify_all();
    }
  }

  double tone_hz_;
  bool ok_ = false;
  int mic_fd_ = -1;
  int speaker_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int16_t> played_;       // guarded by mutex_
  std::vector<Clock::time_point> at_;  // guarded by mutex_: one per block of played_
};

class VoiceAlsaCall : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.emplace("  share_instance = No\n  enable_transport = Yes\n", corvanta::harness::tcp_server("Hub", hub_port));
    ASSERT_TRUE(hub->wait_for_line({"Reticulum instance started"})) << hub->log();
    a.emplace("A", hub_port);
    b.emplace("B", hub_port);
    ASSERT_EQ(a->error + b->error, "");
    ASSERT_TRUE(b->know(*a, "Ann"));
    ASSERT_TRUE(a->know(*b, "Bob"));
    a_card.emplace(a->dir.path(), 1000.0);
    b_card.emplace(b->dir.path(), 440.0);
    ASSERT_TRUE(a_card->ok() && b_card->ok());
    for (auto* side : {&*a, &*b}) {
      side->process.emplace(NodeProcess::Program{"env"},
                            std::vector<std::string>{"SPDLOG_LEVEL=warn", "HOME=" + side->dir.path().string(),
                                                     "LC_ALL=C", "TZ=UTC", TOOL_RUNTIME_NODE_PATH, "--data-dir",
                                                     (side->dir.path() / "data").string(), "--config",
                                                     (side->dir.path() / "config").string(), "--alsa-audio",
                                                     "default"});
      ASSERT_TRUE(side->process->wait_for_line({R"({"event":"system_status",)", R"("payload":{"status":"ready"}})"}))
          << side->log();
    }
  }

  void TearDown() override {
    for (auto* side : {&a, &b})
      if (*side && (*side)->process) (void)(*side)->process->write_line("quit");
    for (auto* side : {&a, &b}) {
      if (*side && (*side)->process) {
        EXPECT_EQ((*side)->process->wait_exit(), 0) << (*side)->log();
      }
    }
  }

  // Each speaker holds the other side's tone within `limit` of `from`.
  void both_hear(Clock::time_point from, std::chrono::milliseconds limit) {
    for (auto [card, hz, name] : {std::tuple{&*b_card, 1000.0, "B hears A"}, std::tuple{&*a_card, 440.0, "A hears B"}}) {
      SCOPED_TRACE(name);
      std::optional<Clock::time_point> heard;
      EXPECT_TRUE(card->wait_played([&](const PipeSoundCard& c) { return (heard = c.tone_from(hz, from)).has_value(); },
                                    limit))
          << card->describe();
      if (heard)
        std::printf("%s %lld ms after the call's audio started\n", name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*heard - from).count()));
    }
  }

  // `from` hangs up; both sides report the call terminated within a second.
  void hang_up(MarkerPhone& from, MarkerPhone& other) {
    const auto asked = Clock::now();
    ASSERT_TRUE(from.process->write_line("hangup"));
    for (auto* side : {&from, &other}) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(asked + 1s - Clock::now());
      EXPECT_TRUE(side->process->wait_for_line({R"("type":"terminated")"}, std::max(left, 0ms))) << side->log();
    }
  }

  const uint16_t hub_port = corvanta::harness::free_port();
  std::optional<NodeProcess> hub;
  std::optional<MarkerPhone> a;
  std::optional<MarkerPhone> b;
  std::optional<PipeSoundCard> a_card;
  std::optional<PipeSoundCard> b_card;
};

TEST_F(VoiceAlsaCall, TonesCrossBothWaysMuteSilencesAndHangUpsClearBothSides) {
  ASSERT_TRUE(corvanta::harness::call_and_answer(*a, *b, 0x50));
  const auto started = Clock::now();
  // Sound from the call's first 500 ms on, each way.
  both_hear(started, 500ms);
  if (HasFailure()) both_hear(started, 10'000ms);

  // Mute: A's tone is gone from B's speaker once a frame and the way there have passed, and
  // stays gone. The way there is the speaker's steady depth (120 ms), the device buffers and
  // the pipes (about 100 ms) and loopback: 400 ms leaves room for a loaded machine. A has muted
  // by the time it answers; the command's own way to A is no part of the sound's.
  const auto asked_at = Clock::now();
  ASSERT_TRUE(a->command(R"(command voice_set_microphone_muted {"args":{"muted":true}})", R"("command":"voice_set_microphone_muted")"))
      << a->log();
  const auto muted_at = Clock::now();
  std::printf("A answered the mute %lld ms after it was asked\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(muted_at - asked_at).count()));
  const auto quiet_from = muted_at + kFrame + 400ms;
  ASSERT_TRUE(b_card->wait_played([&](const PipeSoundCard& c) { return c.played_through(quiet_from, 1500ms); }, 10s));
  const auto leaked = b_card->tone_from(1000.0, quiet_from);
  EXPECT_FALSE(leaked) << "A's tone reached B "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(*leaked - muted_at).count()
                       << " ms after the mute";
  EXPECT_TRUE(a_card->tone_from(440.0, muted_at)) << "B's tone stops reaching A";
  ASSERT_NO_FATAL_FAILURE(hang_up(*a, *b));

  // A second call right after, the other way, rings and carries sound; B's hang-up clears
  // both too.
  ASSERT_TRUE(corvanta::harness::call_and_answer(*b, *a, 0x50));
  both_hear(Clock::now(), 500ms);
  ASSERT_NO_FATAL_FAILURE(hang_up(*b, *a));
}

// B rejects A's ringing call: both sides end it, and neither reports an error for it, not even
// for a hang-up from A's page that comes after the end (a click on the strip before the page
// learnt of it).
TEST_F(VoiceAlsaCall, ARejectedCallEndsOnBothSidesWithoutAnError) {
  ASSERT_TRUE(a->command("call " + base::to_hex(b->identity.hash()) + " 80", R"({"command":"call",)")) << a->log();
  ASSERT_TRUE(b->process->wait_for_line({R"({"event":"voice_incoming_call")"}, 60s)) << a->log() << b->log();
  ASSERT_TRUE(b->command(R"(command voice_reject {})", R"("command":"voice_reject")")) << b->log();
  for (auto* side : {&*a, &*b})
    EXPECT_TRUE(side->process->wait_for_line({R"("type":"terminated")"}, 5s)) << side->log();
  ASSERT_TRUE(a->command(R"(command voice_hangup {})", R"("command":"voice_hangup")")) << a->log();
  // Whatever either side does after the end comes before a status round trip has passed.
  for (auto* side : {&*a, &*b}) {
    ASSERT_TRUE(side->process->write_line("command voice_status {}"));
    ASSERT_TRUE(side->process->wait_for_line({R"("command":"voice_status")"})) << side->log();
  }
  for (auto* side : {&*a, &*b})
    EXPECT_EQ(side->process->count_lines_now({R"("type":"error")"}), 0u) << side->log();
}

}  // namespace
}  // namespace voice_alsa_call_process_test
