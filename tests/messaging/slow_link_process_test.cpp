// Two messenger runtimes, each the runtime node tool in a process of its own, TCP clients of a
// corvanta-node hub, each through a relay that holds every chunk 10-600 ms, back to back: a
// slow link that loses nothing. Messages of 30 B to 6 KB go both ways, most of them resources
// that are advertised again while their proofs are on the way.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "tests/harness/build_paths.hpp"
#include "tests/harness/delay_relay.hpp"
#include "tests/harness/restart_hub.hpp"
#include "tests/harness/two_way_traffic.hpp"

namespace slow_link_process_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::DelayRelay;
using corvanta::harness::RestartableHub;
using corvanta::harness::ToolRuntime;

// None refused ("rejected", "too many transfers on link"), every one delivered or failed only
// once its window ran out, and an acknowledged one stored once.
TEST(SlowLinkProcesses, MessagesBothWaysAreDeliveredOrFailOnlyWhenTheirWindowRunsOut) {
  RestartableHub hub;
  DelayRelay to_a({.upstream_port = hub.port, .seed = 1});
  DelayRelay to_b({.upstream_port = hub.port, .seed = 2});
  ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", to_a.port());
  ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", to_b.port());
  const auto run = corvanta::harness::run_two_way_traffic(hub, a, b, {.sending = 30s, .seed = 7, .settle = 180s});
  ASSERT_TRUE(run.error.empty()) << run.error << "\n" << a.log_tail() << b.log_tail();
  std::cout << "[ slow link ] " << run.delivered << " of " << run.queued << " delivered, " << run.failed
            << " failed, " << run.rejected << " rejected, " << run.unsettled << " unsettled\n";
  EXPECT_EQ(run.rejected, 0u) << a.log_tail() << b.log_tail();
  EXPECT_FALSE(run.too_many_transfers) << a.log_tail() << b.log_tail();
  EXPECT_EQ(run.unsettled, 0u) << a.log_tail() << b.log_tail();
  EXPECT_EQ(run.failed_in_window, 0u) << a.log_tail() << b.log_tail();
  EXPECT_EQ(run.stored_twice, 0u);
  EXPECT_EQ(run.delivered_not_stored, 0u);
}

}  // namespace
}  // namespace slow_link_process_test
