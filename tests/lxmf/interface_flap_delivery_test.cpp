// Two messenger runtimes, each the runtime node tool in a process of its own, as TCP clients of
// a corvanta-node hub; the sender has a second TCP client interface, "Lan", to a listener that
// closes every connection it accepts soon after, so that it comes back again and again. The
// Direct messages over the hub go on over their links: a connection coming back restarts only
// what ran over it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <iostream>
#include <string>

#include "tests/harness/build_paths.hpp"
#include "tests/harness/flapping_listener.hpp"
#include "tests/harness/restart_hub.hpp"

namespace interface_flap_delivery_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::FlappingListener;
using corvanta::harness::pump_until;
using corvanta::harness::RestartableHub;
using corvanta::harness::ToolRuntime;

constexpr size_t kBatches = 10;
constexpr size_t kPerBatch = 5;

// The "Lan" connection comes back every 6 s or so (1.5 s up, then the client's 5 s back-off)
// while fifty Direct messages go to the other runtime over the hub, five every 2.5 s: all of
// them arrive, once each, and no link over the hub is closed for the Lan's sake.
TEST(InterfaceFlap, DirectLinksOverTheHubStayWhileAnotherInterfaceComesAndGoes) {
  RestartableHub hub;
  ASSERT_TRUE(hub.start()) << hub.log();
  FlappingListener lan(1500ms);
  ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", hub.port, corvanta::harness::tcp_client("Lan", lan.port()));
  ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", hub.port);
  a.log_level = "warn,rns_interface::tcp=info,corvanta_runtime::lxmf=info";
  auto& restarts = a.watched["reopening Direct delivery links"];
  a.start();
  b.start();
  ASSERT_TRUE(pump_until({&a, &b}, hub, [&] { return a.ready && b.ready; }, 60s)) << a.log_tail() << b.log_tail();

  const size_t losses = a.connection_losses;
  for (size_t batch = 0; batch < kBatches; ++batch) {
    a.send_many(b.delivery_hex(), kPerBatch, "b" + std::to_string(batch) + "-");
    (void)pump_until({&a, &b}, hub, [] { return false; }, 2500ms);
  }
  const size_t total = kBatches * kPerBatch;
  const bool all = pump_until({&a, &b}, hub, [&] { return a.delivered.size() + a.failed.size() == total; }, 120s);
  std::cout << "[ flapping ] " << a.delivered.size() << " of " << total << " delivered while the Lan connection went "
            << a.connection_losses - losses << " times; " << restarts.size() << " link restarts\n";
  ASSERT_TRUE(all) << a.log_tail() << b.log_tail();
  EXPECT_GE(a.connection_losses - losses, 3u) << "the Lan connection did not come and go";
  EXPECT_EQ(a.delivered.size(), total);
  EXPECT_TRUE(a.failed.empty());
  EXPECT_TRUE(restarts.empty()) << a.log_tail();
  for (const auto& [word, times] : b.received) EXPECT_EQ(times, 1) << word;
  EXPECT_EQ(b.received.size(), total);
}

}  // namespace
}  // namespace interface_flap_delivery_test
