/*
 * Drives the watch by hand: a test sets the flag, advances manual time and reads back what was
 * sent as short strings. Nothing runs between these steps, because run_ready on a single thread is
 * what moves the watch along. The last test needs no watch and checks the signal's logging and its
 * waiters.
 */
#include "rns-runtime/lifecycle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async_testing.hpp"
#include "base/log.hpp"

namespace rns::runtime {
namespace lifecycle_test {

using namespace std::chrono_literals;
using base::async_test::is_ready;
using base::async_test::run_ready;
using base::async_test::start;

// The same 7 appears in the expected "Restored 7" strings.
constexpr uint64_t kInterfaceId = 7;

// A watch over one connection flag on a one-thread context, driven by manual time.
class WatchTest : public ::testing::Test {
 protected:
  // Set the flag or the signal before calling this, since the first look has already happened when
  // it returns. The sender moves into the watch, so the test keeps only the receiver.
  void start_watch() {
    auto [tx, rx] = base::channel<transport::TransportCommand>(8);
    commands.emplace(std::move(rx));
    watch = start(ctx, run_shared_connection_watch(signal, kInterfaceId, connected, std::move(tx), timers));
    run_ready(ctx);
  }
  // Moves time by exactly one period, so the watch takes one more look.
  void tick() {
    timers.advance(kSharedConnectionPollPeriod);
    run_ready(ctx);
  }
  // What the watch sent since the last call.
  std::vector<std::string> sent() {
    // Only Restored carries an id worth checking; other commands appear by name.
    std::vector<std::string> out;
    while (auto command = commands->try_recv()) {
      if (auto* restored = std::get_if<transport::cmd::SharedConnectionRestored>(&*command))
        out.push_back("Restored " + std::to_string(restored->interface_id));
      else
        out.push_back(std::string(transport::command_name(*command)));
    }
    return out;
  }

  using Sent = std::vector<std::string>;
  base::ManualTimers timers;  // outlives the context that holds the watch's frame
  asio::io_context ctx;
  ShutdownSignal signal = new_shutdown_signal();
  iface::SharedFlag connected = iface::new_flag(false);
  std::optional<base::Receiver<transport::TransportCommand>> commands;
  base::async_test::Pending<void> watch;
};

TEST_F(WatchTest, ConnectionUpAtTheFirstLookIsReportedAtOnce) {
  connected->store(true);
  start_watch();
  EXPECT_EQ(sent(), Sent{"Restored 7"});
  // The flag is still up, so the look on this tick finds nothing new.
  tick();
  EXPECT_EQ(sent(), Sent{});
}

TEST_F(WatchTest, ConnectionThatNeverComesUpSendsNothing) {
  start_watch();
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(sent(), Sent{});
  EXPECT_FALSE(is_ready(watch));
}

TEST_F(WatchTest, DownForATickIsLostThenRestored) {
  connected->store(true);
  start_watch();
  EXPECT_EQ(sent(), Sent{"Restored 7"});
  connected->store(false);
  tick();
  EXPECT_EQ(sent(), Sent{"SharedConnectionLost"});
  tick();
  EXPECT_EQ(sent(), Sent{}) << "still down: nothing new";
  connected->store(true);
  tick();
  EXPECT_EQ(sent(), Sent{"Restored 7"});
}

TEST_F(WatchTest, DropAndReturnBetweenTwoTicksIsNotSeen) {
  connected->store(true);
  start_watch();
  EXPECT_EQ(sent(), Sent{"Restored 7"});
  connected->store(false);
  // Two halves of 50 ms make one 100 ms tick. The flag is up again by then, so the look finds the
  // state it reported last.
  timers.advance(50ms);
  run_ready(ctx);
  connected->store(true);
  timers.advance(50ms);
  run_ready(ctx);
  EXPECT_EQ(sent(), Sent{});
}

TEST_F(WatchTest, FullInboxIsWaitedForNotSkipped) {
  auto [tx, rx] = base::channel<transport::TransportCommand>(1);
  // The one place is taken, so the watch's first report has to wait instead of being dropped.
  ASSERT_TRUE(tx.try_send(transport::cmd::Tick{}));
  commands.emplace(std::move(rx));
  connected->store(true);
  watch = start(ctx, run_shared_connection_watch(signal, kInterfaceId, connected, std::move(tx), timers));
  run_ready(ctx);
  ASSERT_TRUE(commands->try_recv());  // makes room for the waiting send
  run_ready(ctx);
  EXPECT_EQ(sent(), Sent{"Restored 7"});
}

TEST_F(WatchTest, ShutdownEndsTheWatch) {
  start_watch();
  tick();
  ASSERT_FALSE(is_ready(watch));
  trigger_shutdown(signal);
  run_ready(ctx);
  EXPECT_TRUE(is_ready(watch)) << "woken without waiting for the next tick";
}

TEST_F(WatchTest, ShutdownBeforeTheStartEndsItWithoutALook) {
  // With the flag up, a look would have sent Restored, so an empty list proves that none was
  // taken.
  connected->store(true);
  trigger_shutdown(signal);
  start_watch();
  EXPECT_TRUE(is_ready(watch));
  EXPECT_EQ(sent(), Sent{});
}

TEST_F(WatchTest, ClosedInboxEndsTheWatchAtItsNextChange) {
  start_watch();
  // The watch notices the closed inbox only when it tries to send, which it does only on a change.
  commands.reset();
  tick();
  EXPECT_FALSE(is_ready(watch)) << "no change, nothing to send";
  connected->store(true);
  tick();
  EXPECT_TRUE(is_ready(watch));
}

asio::awaitable<void> wait_for_shutdown(ShutdownSignal signal) { co_await signal.wait(); }

TEST(TriggerShutdown, LogsOnceAndReleasesEarlyAndLateWaiters) {
  // Lets the debug message through to the capture; the last line of the test sets the level to
  // info, so that later tests are not flooded.
  base::log::set_level("rns_runtime::lifecycle", base::log::Level::debug);
  base::log::Capture logs;
  asio::io_context ctx;
  ShutdownSignal signal = new_shutdown_signal();
  auto early = start(ctx, wait_for_shutdown(signal));
  run_ready(ctx);
  ASSERT_FALSE(is_ready(early));

  trigger_shutdown(signal);
  trigger_shutdown(signal);
  run_ready(ctx);
  EXPECT_TRUE(is_ready(early));
  // The signal stays raised, so a wait that begins afterwards finishes as well.
  auto late = start(ctx, wait_for_shutdown(signal));
  run_ready(ctx);
  EXPECT_TRUE(is_ready(late));

  EXPECT_EQ(logs.count("shutdown triggered, notifying waiters"), 1u);
  auto records = logs.records();
  // Two triggers but one record: the second call found the signal already raised.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "rns_runtime::lifecycle");
  EXPECT_EQ(records[0].level, base::log::Level::debug);
  base::log::set_level("rns_runtime::lifecycle", base::log::Level::info);
}

}  // namespace lifecycle_test
}  // namespace rns::runtime
