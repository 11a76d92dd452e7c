// Two messenger runtimes, each the runtime node tool in a process of its own, as TCP clients of
// a corvanta-node hub: the receiver is killed with SIGKILL, the sender's message to it goes
// unproved on their old link and is sent again on a new link while the receiver is away, and the
// receiver is started again. The message arrives within seconds of the hub learning the
// receiver's path again, not at the time-out of the link requested while it was away.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <string>

#include "tests/harness/build_paths.hpp"
#include "tests/harness/restart_hub.hpp"

namespace receiver_restart_delivery_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::monotonic_us;
using corvanta::harness::pump_until;
using corvanta::harness::RestartableHub;
using corvanta::harness::ToolRuntime;

// Well below the 12 s a two-hop link request waits for its answer.
constexpr int64_t kBackWithinUs = 4'000'000;

TEST(ReceiverRestart, AMessageSentWhileTheReceiverWasAwayGoesOutOnceItAnnounces) {
  RestartableHub hub("info,rns_transport::actor::inbound=debug");
  ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", hub.port);
  ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", hub.port);
  const auto& sent_again = a.watched["no delivery proof on reused Direct link; sending again on a new link"];
  const auto started = corvanta::harness::start_hub_and_runtimes(hub, a, b);
  ASSERT_FALSE(started) << *started;
  const std::string to_b = b.delivery_hex();
  a.send_text(to_b, "before the kill");
  ASSERT_TRUE(pump_until({&a, &b}, hub, [&] { return a.delivered.size() == 1; }, 60s)) << a.log_tail();

  b.stop(SIGKILL);
  a.send_text(to_b, "while away");
  ASSERT_TRUE(pump_until({&a}, hub, [&] { return a.queued.size() == 2; }, 10s));
  const std::string id = a.queued.back();
  // The old link is given up and a new one requested while nobody is there to answer it.
  ASSERT_TRUE(pump_until({&a}, hub, [&] { return !sent_again.empty(); }, 30s)) << a.log_tail();
  ASSERT_FALSE(a.delivered.contains(id));

  const auto learnt = [&] { return hub.count_lines({"path learned from announce", to_b}); };
  const size_t learnt_before = learnt();
  b.start();
  ASSERT_TRUE(pump_until({&a, &b}, hub, [&] { return learnt() > learnt_before; }, 30s)) << b.log_tail();
  const int64_t path_back = monotonic_us();
  ASSERT_TRUE(pump_until({&a, &b}, hub, [&] { return a.delivered.contains(id) || a.failed.contains(id); }, 60s))
      << a.log_tail();
  ASSERT_TRUE(a.delivered.contains(id)) << a.log_tail();
  const int64_t after_path = a.delivered.at(id) - path_back;
  std::cout << "[ restart ] delivered " << static_cast<double>(after_path) / 1e6
            << " s after the hub learnt the receiver's path again\n";
  EXPECT_LT(after_path, kBackWithinUs) << a.log_tail();
  EXPECT_TRUE(b.quit());
  EXPECT_TRUE(a.quit());
  auto stored = corvanta::harness::stored_inbound_ids(b.data_dir());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->contains(id) ? stored->at(id) : 0, 1);
}

}  // namespace
}  // namespace receiver_restart_delivery_test
