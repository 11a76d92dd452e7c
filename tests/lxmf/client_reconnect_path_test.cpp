// A messenger runtime (the runtime node tool in a process of its own) is a TCP client of a
// corvanta-node hub through a relay whose connection is cut again and again, each time well
// within the 30 s spacing of its announces: the hub, which forgets the client's path with its
// connection, learns it again within seconds of every reconnect, not at the next spaced announce.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

#include "tests/harness/build_paths.hpp"
#include "tests/harness/lossy_relay.hpp"
#include "tests/harness/restart_hub.hpp"

namespace client_reconnect_path_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::monotonic_us;
using corvanta::harness::pump_until;
using corvanta::harness::RestartableHub;
using corvanta::harness::ToolRuntime;

constexpr int kCuts = 3;
// 3 s in the release build (the reconnect's 2 s re-announce delay and the announce's way); three
// sanitized processes on a loaded machine get more, still well below the 30 s spacing.
constexpr double kLearnBoundSeconds = 10.0;

TEST(ClientReconnect, TheHubLearnsTheClientAgainWithinSecondsOfEveryReconnect) {
  RestartableHub hub("info,rns_transport::actor::inbound=debug");
  ASSERT_TRUE(hub.start()) << hub.log();
  rns::harness::LossyRelay relay({.upstream_port = hub.port});
  ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", relay.port());
  const std::string b_hex = b.delivery_hex();
  const auto learnt = [&] { return hub.count_lines({"path learned from announce", b_hex}); };
  b.start();
  ASSERT_TRUE(pump_until({&b}, hub, [&] { return b.ready && learnt() > 0; }, 60s)) << b.log_tail() << hub.log();
  double longest = 0;
  for (int cut = 0; cut < kCuts; ++cut) {
    SCOPED_TRACE(cut);
    const size_t connects = b.connected_at.size();
    const size_t learnt_before = learnt();
    relay.cut();
    ASSERT_TRUE(pump_until({&b}, hub, [&] { return b.connected_at.size() > connects; }, 30s)) << b.log_tail();
    const int64_t back_us = b.connected_at.back();
    ASSERT_TRUE(pump_until({&b}, hub, [&] { return learnt() > learnt_before; }, 45s)) << b.log_tail() << hub.log();
    const double span = static_cast<double>(monotonic_us() - back_us) / 1e6;
    longest = std::max(longest, span);
    EXPECT_LE(span, kLearnBoundSeconds) << b.log_tail();
  }
  std::cout << "[ reconnect ] the hub learnt the client at most " << longest << " s after each of " << kCuts
            << " reconnects\n";
  EXPECT_TRUE(b.quit());
}

}  // namespace
}  // namespace client_reconnect_path_test
