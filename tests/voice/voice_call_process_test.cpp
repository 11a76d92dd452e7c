// A call between two runtime processes on paced sound devices, through a corvanta-node, with
// A's link to the node through a lossy relay: A calls B, B answers, and the 1 kHz markers each
// microphone plays every 500 ms are heard at the other end while the relay drops frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

TEST(VoiceCallProcess, MarkersCrossBothWaysThroughALossyRelay) {
  const uint16_t hub_port = corvanta::harness::free_port();
  NodeProcess hub("  share_instance = No\n  enable_transport = Yes\n", corvanta::harness::tcp_server("Hub", hub_port));
  ASSERT_TRUE(hub.wait_for_line({"Reticulum instance started"})) << hub.log();
  NodeProcess relay(NodeProcess::Program{TOOL_LOSSY_RELAY_PATH},
                    {std::to_string(hub_port), "loss", "0.05", "seed", "7"});
  const auto relay_line = relay.wait_for_line({"relay "});
  ASSERT_TRUE(relay_line) << relay.log();
  const auto relay_port = static_cast<uint16_t>(std::stoi(relay_line->substr(relay_line->find("relay ") + 6)));

  MarkerPhone a("A", relay_port), b("B", hub_port);
  ASSERT_EQ(a.error + b.error, "");
  const auto known = b.know(a, "Ann");
  ASSERT_TRUE(known) << known.error();
  for (auto* side : {&b, &a}) {
    const auto started = side->start_ready(TOOL_RUNTIME_NODE_PATH);
    ASSERT_TRUE(started) << started.error();
  }
  const auto called = corvanta::harness::call_and_answer(a, b);
  ASSERT_TRUE(called) << called.error();

  // Six markers each way, or a minute.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && (a.markers("played").size() < 6 || b.markers("played").size() < 6))
    a.process->count_lines({"\"audio_marker\""});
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
  EXPECT_EQ(a.process->count_lines({R"("type":"terminated")"}), 0u) << "the call stays up";

  ASSERT_TRUE(a.command("hangup", R"({"command":"hangup",)")) << a.log();
  EXPECT_TRUE(b.process->wait_for_line({R"("type":"terminated")"}, 30s)) << b.log();
  for (auto* side : {&a, &b}) ASSERT_TRUE(side->process->write_line("quit"));
  for (auto* side : {&a, &b}) EXPECT_EQ(side->process->wait_exit(), 0) << side->log();
}

}  // namespace
}  // namespace voice_call_process_test
