// A call between two runtime processes on paced sound devices, through a corvanta-node, with
// A's link to the node through a lossy relay: A calls B, B answers, and the 1 kHz markers each
// microphone plays every 500 ms are heard at the other end while the relay drops frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/build_paths.hpp"
#include "tests/harness/marker_phone.hpp"
#include "tests/harness/node_process.hpp"

namespace voice_call_process_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::MarkerPhone;
using corvanta::harness::NodeProcess;

// A hub, a lossy relay between it and A, and A's call to B, answered.
class VoiceCallProcess : public ::testing::Test {
 protected:
  void call_through_relay(const std::vector<std::string>& relay_args, uint32_t marker_period_ms = 500) {
    hub.emplace("  share_instance = No\n  enable_transport = Yes\n", corvanta::harness::tcp_server("Hub", hub_port));
    ASSERT_TRUE(hub->wait_for_line({"Reticulum instance started"})) << hub->log();
    std::vector<std::string> args{std::to_string(hub_port)};
    args.insert(args.end(), relay_args.begin(), relay_args.end());
    relay.emplace(NodeProcess::Program{TOOL_LOSSY_RELAY_PATH}, args);
    const auto relay_line = relay->wait_for_line({"relay "});
    ASSERT_TRUE(relay_line) << relay->log();
    const auto relay_port = static_cast<uint16_t>(std::stoi(relay_line->substr(relay_line->find("relay ") + 6)));

    a.emplace("A", relay_port);
    b.emplace("B", hub_port);
    ASSERT_EQ(a->error + b->error, "");
    const auto known = b->know(*a, "Ann");
    ASSERT_TRUE(known) << known.error();
    for (auto* side : {&*b, &*a}) {
      const auto started = side->start_ready(TOOL_RUNTIME_NODE_PATH, marker_period_ms);
      ASSERT_TRUE(started) << started.error();
    }
    const auto called = corvanta::harness::call_and_answer(*a, *b);
    ASSERT_TRUE(called) << called.error();
  }

  // Reads both phones until `done` holds or `limit` passes; whether it held.
  bool wait_markers(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      a->markers("");
      b->markers("");
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      a->process->count_lines({"\"audio_marker\""});  // waits a few milliseconds for output
    }
  }

  void hang_up() {
    EXPECT_EQ(a->process->count_lines({R"("type":"terminated")"}), 0u) << "the call stays up";
    ASSERT_TRUE(a->command("hangup", R"({"command":"hangup",)")) << a->log();
    EXPECT_TRUE(b->process->wait_for_line({R"("type":"terminated")"}, 30s)) << b->log();
    for (auto* side : {&*a, &*b}) ASSERT_TRUE(side->process->write_line("quit"));
    for (auto* side : {&*a, &*b}) EXPECT_EQ(side->process->wait_exit(), 0) << side->log();
  }

  // The line clean again for the hang-up, whose one packet is not what the lossy tests measure:
  // two more markers each way pass after the relay was told.
  void clean_line_and_hang_up() {
    ASSERT_TRUE(relay->write_line("loss 0"));
    const size_t a_heard = a->played.size(), b_heard = b->played.size();
    ASSERT_TRUE(
        wait_markers([&] { return a->played.size() >= a_heard + 2 && b->played.size() >= b_heard + 2; }, 60s))
        << a->log() << b->log();
    hang_up();
  }

  const uint16_t hub_port = corvanta::harness::free_port();
  std::optional<NodeProcess> hub;
  std::optional<NodeProcess> relay;
  std::optional<MarkerPhone> a;
  std::optional<MarkerPhone> b;
};

TEST_F(VoiceCallProcess, MarkersCrossBothWaysThroughALossyRelay) {
  ASSERT_NO_FATAL_FAILURE(call_through_relay({"loss", "0.05", "seed", "7"}));
  MarkerPhone& a = *this->a;
  MarkerPhone& b = *this->b;

  // Six markers each way, or a minute.
  wait_markers([&] { return a.played.size() >= 6 && b.played.size() >= 6; }, 60s);
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    SCOPED_TRACE(from->name + " to " + to->name);
    const std::vector<int64_t> played = to->markers("played");
    ASSERT_GE(played.size(), 6u) << from->log() << to->log();
    auto delays = corvanta::harness::marker_delays(from->markers("captured"), played);
    ASSERT_FALSE(delays.empty());
    std::sort(delays.begin(), delays.end());
    // A marker is heard well within its 500 ms period on an idle line; the bound leaves room
    // for a loaded machine, not for a ring that fills.
    EXPECT_LT(delays[delays.size() / 2], 1'000'000) << "median delay in microseconds";
    std::printf("%s to %s: %zu markers played, median delay %lld us\n", from->name.c_str(), to->name.c_str(),
                played.size(), static_cast<long long>(delays[delays.size() / 2]));
  }
  ASSERT_NO_FATAL_FAILURE(clean_line_and_hang_up());
}

// A fifth of the frames on A's link lost, both ways, once the call is up: the call stays up and
// markers keep crossing both ways, those heard with no more delay than on a clean line.
TEST_F(VoiceCallProcess, AFifthOfTheFramesLostKeepsTheCallAndTheMarkers) {
  ASSERT_NO_FATAL_FAILURE(call_through_relay({}));
  MarkerPhone& a = *this->a;
  MarkerPhone& b = *this->b;
  ASSERT_TRUE(relay->write_line("loss 0.2"));
  ASSERT_TRUE(wait_markers([&] { return a.played.size() >= 8 && b.played.size() >= 8; }, 120s))
      << a.log() << b.log();
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    SCOPED_TRACE(from->name + " to " + to->name);
    auto delays = corvanta::harness::marker_delays(from->captured, to->played);
    ASSERT_FALSE(delays.empty());
    std::sort(delays.begin(), delays.end());
    // Lost frames are gaps, not a queue: the bound leaves room for a loaded machine only.
    EXPECT_LT(delays[delays.size() / 2], 1'000'000) << "median delay in microseconds";
  }
  ASSERT_NO_FATAL_FAILURE(clean_line_and_hang_up());
}

// Three seconds in which nothing sent on A's link gets through, either lost or held and then
// delivered at once (as TCP does): the call stays up, and markers spoken after the stall are
// heard at the other end, both ways, with no more delay than before, so held audio leaves no
// lasting delay behind. The markers come every 2 s, so that a delay up to that long is still
// paired with its own marker.
class VoiceCallStall : public VoiceCallProcess, public ::testing::WithParamInterface<const char*> {};

TEST_P(VoiceCallStall, AudioResumesAfterAThreeSecondStall) {
  ASSERT_NO_FATAL_FAILURE(call_through_relay({}, 2000));
  MarkerPhone& a = *this->a;
  MarkerPhone& b = *this->b;
  ASSERT_TRUE(wait_markers([&] { return a.played.size() >= 2 && b.played.size() >= 2; }, 60s))
      << a.log() << b.log();

  const int64_t stalled_at = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
  ASSERT_TRUE(relay->write_line(GetParam()));
  // Markers captured once the stall is over (with a second's margin for the relay to read the
  // line), heard with their delays.
  const int64_t after = stalled_at + 4'000'000;
  auto heard_after = [after](MarkerPhone& from, MarkerPhone& to) {
    std::vector<int64_t> captured;
    std::copy_if(from.captured.begin(), from.captured.end(), std::back_inserter(captured),
                 [after](int64_t at) { return at >= after; });
    return corvanta::harness::marker_delays(captured, to.played);
  };
  EXPECT_TRUE(wait_markers([&] { return heard_after(a, b).size() >= 3 && heard_after(b, a).size() >= 3; }, 90s))
      << a.log() << b.log();
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    SCOPED_TRACE(from->name + " to " + to->name);
    auto delays = heard_after(*from, *to);
    ASSERT_FALSE(delays.empty());
    std::sort(delays.begin(), delays.end());
    // A speaker that kept what was held would stay a full second behind; the bound leaves room
    // for a loaded machine below that.
    EXPECT_LT(delays[delays.size() / 2], 800'000) << "median delay in microseconds";
    std::printf("%s to %s after the stall: %zu markers heard, median delay %lld us\n", from->name.c_str(),
                to->name.c_str(), delays.size(), static_cast<long long>(delays[delays.size() / 2]));
  }
  hang_up();
}

INSTANTIATE_TEST_SUITE_P(LostOrHeld, VoiceCallStall, ::testing::Values("stall 3000 drop", "stall 3000"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).ends_with(" drop") ? "Lost" : "Held";
                         });

}  // namespace
}  // namespace voice_call_process_test
