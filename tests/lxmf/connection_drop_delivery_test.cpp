// Two messenger runtimes, each the runtime node tool in a process of its own, are TCP clients of
// a corvanta-node hub through relays that cut one of their connections every 5-15 s for a
// minute, while the first sends the second a Direct message a second, every fourth a resource.
// Every peer is back within seconds of each cut, so no message may fail: each is delivered, and
// stored once.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "tests/harness/build_paths.hpp"
#include "tests/harness/connection_drops.hpp"
#include "tests/harness/lossy_relay.hpp"
#include "tests/harness/restart_hub.hpp"

namespace connection_drop_delivery_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::RestartableHub;
using corvanta::harness::ToolRuntime;

TEST(ConnectionDrops, NoMessageFailsWhileTheConnectionsDropAndReturn) {
  RestartableHub hub("info,rns_transport::actor::inbound=debug");
  rns::harness::LossyRelay to_a({.upstream_port = hub.port});
  rns::harness::LossyRelay to_b({.upstream_port = hub.port});
  ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", to_a.port());
  ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", to_b.port());
  a.log_level = "warn,rns_interface::tcp=info,corvanta_runtime::lxmf=info";
  const auto& released = a.watched["its Direct delivery links give their queues back"];
  const auto run = corvanta::harness::run_connection_drops(hub, a, b, [&] { to_a.cut(); }, [&] { to_b.cut(); },
                                                           {.drops_for = 60s, .seed = 7});
  ASSERT_TRUE(run.error.empty()) << run.error;
  std::cout << "[ drops ] " << run.cuts_a << " + " << run.cuts_b << " cuts; " << a.delivered.size() << " of "
            << a.queued.size() << " delivered, " << a.failed.size() << " failed; " << released.size()
            << " drops released links; at most " << run.latency_max_s
            << " s from queueing to delivery\n";
  ASSERT_TRUE(run.all_ended) << a.log_tail() << b.log_tail();
  EXPECT_GE(run.cuts_a + run.cuts_b, 4u);
  EXPECT_TRUE(a.failed.empty()) << a.log_tail();
  EXPECT_EQ(a.delivered.size(), a.queued.size());
  // However often a message went, it is on the receiver's screen once.
  for (const auto& [word, times] : b.received) EXPECT_EQ(times, 1) << word;
  EXPECT_EQ(b.received.size(), a.queued.size());
  EXPECT_TRUE(b.quit());
  EXPECT_TRUE(a.quit());
}

}  // namespace
}  // namespace connection_drop_delivery_test
