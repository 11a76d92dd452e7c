// Two messenger runtimes, each the runtime node tool in a process of its own, as TCP clients of
// a corvanta-node hub: the sender is killed with SIGKILL while most of a queue is in transit and
// started again on its data directory. Every message is delivered, once, and none is failed.
// Files that are not the sender's own in its outbox neither hold its start nor stop the resume.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include "base/bytes.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/restart_hub.hpp"

namespace sender_restart_delivery_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::pump_until;
using corvanta::harness::RestartableHub;
using corvanta::harness::ToolRuntime;

constexpr size_t kMessages = 200;
constexpr size_t kDeliveredBeforeKill = 50;

TEST(SenderRestart, MessagesInTransitAtAKillAreDeliveredOnceAfterTheRestart) {
  RestartableHub hub;
  ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", hub.port);
  ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", hub.port);
  const auto started = corvanta::harness::start_hub_and_runtimes(hub, a, b);
  ASSERT_FALSE(started) << *started;
  a.send_many(b.delivery_hex(), kMessages, "m");
  ASSERT_TRUE(pump_until({&a, &b}, hub, [&] { return a.queued.size() + a.not_queued == kMessages; }, 60s));
  ASSERT_EQ(a.queued.size(), kMessages);
  ASSERT_TRUE(pump_until({&a, &b}, hub, [&] { return a.delivered.size() >= kDeliveredBeforeKill; }, 120s))
      << a.log_tail() << b.log_tail();

  a.stop(SIGKILL);
  const size_t before_kill = a.delivered.size();
  ASSERT_LT(before_kill, kMessages) << "the queue ended before the kill";
  a.start();
  const bool all = pump_until(
      {&a, &b}, hub, [&] { return a.delivered.size() + a.failed.size() >= kMessages; }, 150s);
  std::cout << "[ restart ] " << before_kill << " delivered before the kill, " << a.delivered.size() << " of "
            << kMessages << " in all, " << a.failed.size() << " failed\n";
  ASSERT_TRUE(all) << a.log_tail() << b.log_tail();
  EXPECT_TRUE(a.failed.empty()) << a.log_tail();
  for (const auto& id : a.queued) EXPECT_TRUE(a.delivered.contains(id)) << id;

  // Each message once on B's screen and once in its database, however often it went.
  for (const auto& [word, times] : b.received) EXPECT_EQ(times, 1) << word;
  EXPECT_EQ(b.received.size(), kMessages);
  ASSERT_TRUE(b.quit());
  ASSERT_TRUE(a.quit());
  // Every message ended, so nothing is left to send at a later start.
  const auto outbox = a.data_dir() / ".corvanta" / "identities" / base::to_hex(a.identity.hash()) / "lxmf" / "outbox";
  EXPECT_TRUE(std::filesystem::is_empty(outbox)) << outbox;
  auto stored = corvanta::harness::stored_inbound_ids(b.data_dir());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->size(), kMessages);
  for (const auto& id : a.queued) EXPECT_EQ(stored->contains(id) ? stored->at(id) : 0, 1) << id;
}

// A FIFO (a plain open waits for a writer for ever) and a link to /dev/zero (read whole, it never
// ends) under message ids in the sender's outbox: the start is ready as without them, both are
// removed as unreadable entries are, and the messages kept beside them go out.
TEST(SenderRestart, AFifoAndALinkToADeviceInTheOutboxNeitherHoldTheStartNorTheResumedQueue) {
  constexpr size_t kKept = 5;
  RestartableHub hub;
  ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", hub.port);
  ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", hub.port);
  const auto started = corvanta::harness::start_hub_and_runtimes(hub, a, b);
  ASSERT_FALSE(started) << *started;
  // B away, so that the whole queue is still in A's outbox at the kill.
  ASSERT_TRUE(b.quit());
  a.send_many(b.delivery_hex(), kKept, "k");
  ASSERT_TRUE(pump_until({&a}, hub, [&] { return a.queued.size() + a.not_queued == kKept; }, 30s));
  ASSERT_EQ(a.queued.size(), kKept);
  a.stop(SIGKILL);
  ASSERT_TRUE(a.delivered.empty());

  const auto outbox = a.data_dir() / ".corvanta" / "identities" / base::to_hex(a.identity.hash()) / "lxmf" / "outbox";
  const auto fifo = outbox / std::string(64, 'e');
  const auto link = outbox / std::string(64, 'd');
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", link);
  a.start();
  b.start();
  ASSERT_TRUE(pump_until({&a, &b}, hub, [&] { return a.ready && b.ready; }, 60s)) << a.log_tail();
  ASSERT_TRUE(pump_until({&a, &b}, hub, [&] { return a.delivered.size() + a.failed.size() >= kKept; }, 90s))
      << a.log_tail() << b.log_tail();
  EXPECT_TRUE(a.failed.empty()) << a.log_tail();
  for (const auto& id : a.queued) EXPECT_TRUE(a.delivered.contains(id)) << id;
  EXPECT_EQ(b.received.size(), kKept);
  EXPECT_TRUE(a.log_has("unreadable outbox entry removed")) << a.log_tail();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fifo)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  ASSERT_TRUE(b.quit());
  ASSERT_TRUE(a.quit());
}

}  // namespace
}  // namespace sender_restart_delivery_test
