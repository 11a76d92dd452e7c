// Two messenger runtimes, each the runtime node tool in a process of its own, as TCP clients of
// a corvanta-node hub that is stopped with a real signal and started again on its directory:
// the Direct messages queued at one arrive, each once, soon after the hub's return, and two
// clients of a hub that comes back knowing no path find each other again.

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

#include "tests/harness/build_paths.hpp"
#include "tests/harness/restart_hub.hpp"

namespace hub_restart_delivery_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::monotonic_us;
using corvanta::harness::pump_until;
using corvanta::harness::RestartableHub;
using corvanta::harness::ToolRuntime;

constexpr size_t kMessages = 200;
constexpr size_t kDeliveredBeforeStop = 50;
// The longest a queue may take after the hub's return: 15 s in the release build (the recovery
// benchmark holds it there); three sanitized processes on a loaded machine get twice that.
constexpr auto kRecoveryBound = 30s;
// Two clients with one message each way: the bound holds in the sanitized build too.
constexpr auto kFindAgainBound = 15s;

double seconds_between(int64_t from_us, int64_t to_us) { return static_cast<double>(to_us - from_us) / 1e6; }

struct RestartCase {
  const char* name;
  int signal;
};

class HubRestartDelivery : public ::testing::TestWithParam<RestartCase> {};

TEST_P(HubRestartDelivery, EveryQueuedMessageArrivesOnceSoonAfterTheHubReturns) {
  RestartableHub hub;
  ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", hub.port);
  ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", hub.port);
  const auto run = corvanta::harness::queue_through_hub_restart(hub, a, b, GetParam().signal, kMessages,
                                                                kDeliveredBeforeStop, kRecoveryBound + 45s);
  ASSERT_TRUE(run.error.empty()) << run.error << "\n" << a.log_tail() << b.log_tail();
  std::cout << "[ recovery ] " << GetParam().name << ": " << a.delivered.size() << " of " << kMessages
            << " delivered, " << a.failed.size() << " failed, the first after the hub's return " << run.first_s
            << " s and the last " << run.recovery_s << " s after it\n";
  EXPECT_TRUE(run.all_ended) << a.log_tail() << b.log_tail();
  EXPECT_EQ(a.delivered.size(), kMessages) << a.log_tail() << b.log_tail();
  EXPECT_TRUE(a.failed.empty());
  EXPECT_LE(run.recovery_s, std::chrono::duration<double>(kRecoveryBound).count()) << a.log_tail() << b.log_tail();

  // Each message once on B's screen and once in its database.
  for (const auto& [word, times] : b.received) EXPECT_EQ(times, 1) << word;
  EXPECT_EQ(b.received.size(), kMessages);
  ASSERT_TRUE(b.quit());
  auto stored = corvanta::harness::stored_inbound_ids(b.data_dir());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->size(), kMessages);
  for (const auto& id : a.queued) EXPECT_EQ(stored->contains(id) ? stored->at(id) : 0, 1) << id;
}

INSTANTIATE_TEST_SUITE_P(Signals, HubRestartDelivery,
                         ::testing::Values(RestartCase{"SIGTERM", SIGTERM}, RestartCase{"SIGKILL", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

// The hub is killed and comes back without any routing state: the clients' own announces after
// their reconnect let each reach the other again, and neither waits on the link the other had
// opened before the loss (each side's reply would otherwise go back over it until it went stale).
TEST(HubRestart, ClientsOfAHubThatSavedNothingFindEachOtherAgain) {
  RestartableHub hub;
  ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", hub.port);
  ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", hub.port);
  const auto started = corvanta::harness::start_hub_and_runtimes(hub, a, b);
  ASSERT_FALSE(started) << *started;
  // Each has reached the other once.
  a.send_many(b.delivery_hex(), 1, "before-a");
  b.send_many(a.delivery_hex(), 1, "before-b");
  ASSERT_TRUE(pump_until({&a, &b}, hub, [&] { return a.delivered.size() == 1 && b.delivered.size() == 1; }, 120s))
      << a.log_tail() << b.log_tail();

  const auto restarted = corvanta::harness::restart_hub(hub, a, b, SIGKILL, true);
  ASSERT_FALSE(restarted) << *restarted << "\n" << a.log_tail() << b.log_tail();
  const int64_t returned_us = monotonic_us();
  a.send_many(b.delivery_hex(), 1, "after-a");
  b.send_many(a.delivery_hex(), 1, "after-b");
  const bool found = pump_until(
      {&a, &b}, hub, [&] { return a.delivered.size() == 2 && b.delivered.size() == 2; }, kFindAgainBound + 30s);
  int64_t last_us = returned_us;
  for (const auto* runtime : {&a, &b}) {
    for (const auto& [id, at] : runtime->delivered) last_us = std::max(last_us, at);
  }
  std::cout << "[ recovery ] both directions delivered " << seconds_between(returned_us, last_us)
            << " s after the hub's return\n";
  ASSERT_TRUE(found) << a.log_tail() << b.log_tail() << hub.log();
  EXPECT_TRUE(a.failed.empty());
  EXPECT_TRUE(b.failed.empty());
  EXPECT_LE(seconds_between(returned_us, last_us), std::chrono::duration<double>(kFindAgainBound).count())
      << a.log_tail() << b.log_tail();
}

}  // namespace
}  // namespace hub_restart_delivery_test
