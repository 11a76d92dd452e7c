// A messenger runtime (the runtime node tool in a process of its own) announces itself to a
// corvanta-node hub whenever its connection to it comes up: the first time when that is after
// its start-up announce went out on another interface, and again after a reconnect whose
// re-announce fell due while the connection was down, so that a hub restarted meanwhile learns
// it as soon as the connection is back.

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

#include "tests/harness/build_paths.hpp"
#include "tests/harness/restart_hub.hpp"

namespace reconnect_announce_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::monotonic_us;
using corvanta::harness::pump_until;
using corvanta::harness::RestartableHub;
using corvanta::harness::ToolRuntime;

constexpr const char* kHubConnected = "TCP client connected name=Hub";
constexpr const char* kAnnounceSent = "announce sent";
// The runtime's own lines that time its connection and its announces.
constexpr const char* kRuntimeLogLevel = "warn,rns_interface::tcp=info,corvanta_runtime=info";

double seconds_between(int64_t from_us, int64_t to_us) { return static_cast<double>(to_us - from_us) / 1e6; }

// The runtime's start-up announce goes out on its "Lan" listener alone; the hub's connection
// comes up some seconds later (the client's second retry) and gets an announce of its own: a
// second client of the hub finds the runtime within 10 s, not half an hour later with the
// periodic announce. A third client's announce comes first, so that the second client's first
// batch of announces (which only seeds what it knows) is behind it.
TEST(ReconnectAnnounce, AHubConnectionThatMissedTheStartupAnnounceGetsItsOwn) {
  RestartableHub hub;
  const std::string lan = corvanta::harness::tcp_server("Lan", corvanta::harness::free_port());
  ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", hub.port, lan);
  ToolRuntime c(TOOL_RUNTIME_NODE_PATH, "c", hub.port);
  ToolRuntime d(TOOL_RUNTIME_NODE_PATH, "d", hub.port);
  a.log_level = kRuntimeLogLevel;
  a.watched[kHubConnected];
  auto& refused = a.watched["TCP connect failed name=Hub"];
  a.watched["startup auto-announce queued"];
  a.start();
  ASSERT_TRUE(pump_until({&a}, hub, [&] { return a.ready && refused.size() >= 2; }, 60s)) << a.log_tail();
  ASSERT_FALSE(a.watched["startup auto-announce queued"].empty()) << a.log_tail();
  ASSERT_TRUE(hub.start()) << hub.log();
  c.start();
  d.start();
  ASSERT_TRUE(pump_until({&a, &c, &d}, hub, [&] { return c.ready && d.ready && !a.watched[kHubConnected].empty(); },
                         60s))
      << a.log_tail() << c.log_tail();
  const int64_t connected_us = a.watched[kHubConnected].front();
  const int64_t startup_us = a.watched["startup auto-announce queued"].front();
  const bool found = pump_until({&a, &c, &d}, hub, [&] { return c.announced.contains(a.delivery_hex()); }, 30s);
  ASSERT_TRUE(found) << a.log_tail() << c.log_tail();
  const double after = seconds_between(connected_us, c.announced.at(a.delivery_hex()));
  std::cout << "[ announce ] the hub connected " << seconds_between(startup_us, connected_us)
            << " s after the start-up announce; the second client found the runtime " << after << " s later\n";
  EXPECT_LE(after, 10.0) << a.log_tail() << c.log_tail();
}

// Stops the hub with SIGKILL and starts it again, knowing no path, once the runtime has seen its
// connection go; the runtime reconnects on its own 5 s back-off.
void restart_hub(RestartableHub& hub, ToolRuntime& a) {
  const size_t losses = a.connection_losses;
  hub.stop(SIGKILL);
  ASSERT_TRUE(pump_until({&a}, hub, [&] { return a.connection_losses > losses; }, 30s)) << a.log_tail();
  hub.forget_saved_routing();
  ASSERT_TRUE(hub.start()) << hub.log();
}

// A reconnect within 30 s of the last re-announce defers its own to 30 s after that one. The hub
// is killed before it falls due and started again knowing nothing: the re-announce
// finds no interface online, waits for one, and goes out once the connection is back, so the
// hub learns the runtime seconds after its return instead of 30 s later.
TEST(ReconnectAnnounce, AReannounceThatFellDueWhileTheConnectionWasDownGoesOutOnItsReturn) {
  RestartableHub hub("info,rns_transport::actor::inbound=debug");
  ASSERT_TRUE(hub.start()) << hub.log();
  ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", hub.port);
  a.log_level = kRuntimeLogLevel;
  auto& connects = a.watched[kHubConnected];
  auto& announces = a.watched[kAnnounceSent];
  a.start();
  ASSERT_TRUE(pump_until({&a}, hub, [&] { return a.ready && !announces.empty(); }, 60s)) << a.log_tail();

  // The first reconnect is announced at once.
  ASSERT_NO_FATAL_FAILURE(restart_hub(hub, a));
  const size_t before = announces.size();
  ASSERT_TRUE(pump_until({&a}, hub, [&] { return announces.size() > before; }, 30s)) << a.log_tail();
  const int64_t reannounced_us = announces.back();
  // The second is deferred to 30 s after it.
  const size_t connected = connects.size();
  ASSERT_NO_FATAL_FAILURE(restart_hub(hub, a));
  ASSERT_TRUE(pump_until({&a}, hub, [&] { return connects.size() > connected; }, 30s)) << a.log_tail();
  ASSERT_LT(seconds_between(reannounced_us, monotonic_us()), 25.0) << "the reconnect came too late to be deferred";

  // The connection goes 4 s before the deferred re-announce falls due (a state pass has seen it
  // gone by then) and comes back a second after it, on the client's 5 s back-off.
  const size_t announced = announces.size();
  (void)pump_until({&a}, hub, [] { return false; },
                   std::chrono::milliseconds((reannounced_us + 26'000'000 - monotonic_us()) / 1000));
  ASSERT_NO_FATAL_FAILURE(restart_hub(hub, a));
  const size_t returned = connects.size();
  ASSERT_TRUE(pump_until({&a}, hub, [&] { return connects.size() > returned; }, 30s)) << a.log_tail();
  const int64_t returned_us = connects.back();
  const auto learned = [&] { return hub.count_lines({"path learned from announce", a.delivery_hex()}) > 0; };
  const bool heard = pump_until({&a}, hub, learned, 40s);
  const int64_t learned_us = monotonic_us();
  ASSERT_TRUE(heard) << a.log_tail() << hub.log();
  std::cout << "[ announce ] the connection came back " << seconds_between(reannounced_us, returned_us)
            << " s after the last re-announce; the hub learnt the runtime " << seconds_between(returned_us, learned_us)
            << " s after its return (" << announces.size() - announced << " announce passes since)\n";
  EXPECT_LE(seconds_between(returned_us, learned_us), 5.0) << a.log_tail();
}

}  // namespace
}  // namespace reconnect_announce_test
