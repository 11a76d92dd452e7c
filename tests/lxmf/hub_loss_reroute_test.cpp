// Two messenger runtimes, each the runtime node tool in a process of its own, are TCP clients of
// two corvanta-node hubs. Their Direct link runs over the first; the first is killed and stays
// down while resources on that link are under way. The link is given up as soon as the drop is
// seen and its queue goes over the second hub within seconds, not after the dead link's retries.

#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <string>

#include "tests/harness/build_paths.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/restart_hub.hpp"

namespace hub_loss_reroute_test {
namespace {

using namespace std::chrono_literals;
namespace harness = corvanta::harness;

constexpr size_t kResources = 5;
// The drop is seen within a 2.5 s state pass; the path over the second hub and a new link take a
// few round trips: the first message goes over it within 5 s (about 1.5 s sanitized; 9 s when the
// link was left to find out by itself), and the queue is through well before the dead link's
// retries of over a minute.
constexpr double kMovedBoundSeconds = 5.0;
constexpr double kThroughBoundSeconds = 25.0;

TEST(HubLoss, ALinksQueueGoesOverTheOtherHubOnceItsOwnIsDown) {
  harness::RestartableHub first("info,rns_transport::actor::inbound=debug");
  harness::RestartableHub second("info,rns_transport::actor::inbound=debug");
  harness::ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", first.port, harness::tcp_client("Second", second.port));
  harness::ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", first.port, harness::tcp_client("Second", second.port));
  a.log_level = "warn,rns_interface::tcp=info,corvanta_runtime::lxmf=info";
  const auto& released = a.watched["its Direct delivery links give their queues back"];
  const auto pump = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return harness::pump_until({&a, &b}, first, [&] {
      second.drain();
      return done();
    }, limit);
  };
  // The link opens while the first hub is the only way.
  const auto started = harness::start_hub_and_runtimes(first, a, b);
  ASSERT_FALSE(started) << *started;
  a.send_text(b.delivery_hex(), "opening message");
  ASSERT_TRUE(pump([&] { return a.delivered.size() == 1; }, 60s)) << a.log_tail() << b.log_tail();
  // Then the second hub comes, and learns both.
  ASSERT_TRUE(second.start()) << second.log();
  const auto learnt = [&](const harness::ToolRuntime& r) {
    return second.count_lines({"path learned from announce", r.delivery_hex()}) > 0;
  };
  ASSERT_TRUE(pump([&] { return learnt(a) && learnt(b); }, 60s)) << a.log_tail() << second.log();

  for (size_t i = 0; i < kResources; ++i) {
    a.send_text(b.delivery_hex(), "r" + std::to_string(i) + " " + std::string(800, 'r'));
  }
  ASSERT_TRUE(pump([&] { return a.queued.size() == kResources + 1; }, 10s));
  first.stop(SIGKILL);
  const int64_t killed_us = harness::monotonic_us();
  const bool all = pump([&] { return a.delivered.size() + a.failed.size() == kResources + 1; }, 120s);
  const double took = static_cast<double>(harness::monotonic_us() - killed_us) / 1e6;
  int64_t first_us = INT64_MAX;
  for (const auto& [id, at] : a.delivered) {
    if (at > killed_us) first_us = std::min(first_us, at);
  }
  const double moved = static_cast<double>(first_us - killed_us) / 1e6;
  std::cout << "[ hub loss ] " << a.delivered.size() - 1 << " of " << kResources << " delivered " << took
            << " s after the first hub went, the first " << moved << " s after; " << released.size()
            << " releases of links over it\n";
  ASSERT_TRUE(all) << a.log_tail() << b.log_tail();
  EXPECT_TRUE(a.failed.empty()) << a.log_tail();
  EXPECT_LE(moved, kMovedBoundSeconds) << a.log_tail();
  EXPECT_LE(took, kThroughBoundSeconds) << a.log_tail();
  for (const auto& [word, times] : b.received) EXPECT_EQ(times, 1) << word;
  EXPECT_TRUE(b.quit());
  EXPECT_TRUE(a.quit());
}

}  // namespace
}  // namespace hub_loss_reroute_test
