/*
 * Checks that one trigger releases current and later waiters, that racing triggers elect a single
 * setter, and that a suspended waiter is freed with its io_context. The deterministic tests pump a
 * context by hand, while the racing ones repeat many short rounds on real threads to vary the
 * interleaving.
 */
#include "base/sync/shutdown.hpp"

#include "base/async_testing.hpp"
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace shutdown_test {

using namespace std::chrono_literals;
using async_test::is_ready;
using async_test::run_ready;
using async_test::run_until;
using async_test::start;

// Takes the signal by value, so the coroutine frame shares ownership of the state for as long as
// it waits.
asio::awaitable<void> wait_for_shutdown(ShutdownSignal signal) { co_await signal.wait(); }

TEST(ShutdownSignal, WakesEveryWaiterAndLaterWaitsReturnAtOnce) {
  asio::io_context ctx;
  ShutdownSignal signal;
  std::vector<async_test::Pending<void>> waiters;
  for (int i = 0; i < 5; ++i) waiters.push_back(start(ctx, wait_for_shutdown(signal)));
  run_ready(ctx);
  for (auto& w : waiters) ASSERT_FALSE(is_ready(w));
  EXPECT_FALSE(signal.is_triggered());

  // Triggering through a copy shows that the flag and the waiter list are shared, not duplicated.
  ShutdownSignal copy = signal;
  EXPECT_TRUE(copy.trigger());
  EXPECT_FALSE(copy.trigger()) << "only the call that set the flag reports it";
  EXPECT_TRUE(signal.is_triggered());
  ASSERT_TRUE(run_until(ctx, [&] {
    for (auto& w : waiters)
      if (!is_ready(w)) return false;
    return true;
  }));

  // No further wake will come, so this wait can finish only by seeing the flag already set.
  auto late = start(ctx, wait_for_shutdown(signal));
  run_ready(ctx);
  EXPECT_TRUE(is_ready(late));
}

TEST(ShutdownSignal, TriggerRacingWithTheStartOfWaitingLosesNoWakeup) {
  Runtime rt(4);
  rt.start();
  for (int round = 0; round < 1000; ++round) {
    // A signal cannot be reset, so each round needs a new one.
    ShutdownSignal signal;
    TaskHandle first = rt.spawn(wait_for_shutdown(signal), "waiter");
    TaskHandle second = rt.spawn(wait_for_shutdown(signal), "waiter");
    signal.trigger();  // while the waiters are starting on the workers
    ASSERT_EQ(first.wait_for(20s), TaskEnd::Completed) << "round " << round;
    ASSERT_EQ(second.wait_for(20s), TaskEnd::Completed) << "round " << round;
  }
}

TEST(ShutdownSignal, ExactlyOneOfRacingTriggersReportsSettingTheFlag) {
  for (int round = 0; round < 200; ++round) {
    ShutdownSignal signal;
    // The sum would be 2 if both callers found the flag clear, and 0 if neither reported setting
    // it.
    std::atomic<int> setters{0};
    std::thread other([&] { setters += signal.trigger() ? 1 : 0; });
    setters += signal.trigger() ? 1 : 0;
    other.join();
    ASSERT_EQ(setters.load(), 1) << "round " << round;
  }
}

TEST(ShutdownSignal, WaiterThatHoldsTheSignalIsReleasedWithItsContext) {
  bool frame_destroyed = false;
  struct SetOnDestroy {
    bool* flag;
    ~SetOnDestroy() { *flag = true; }
  };
  {
    // Declared before the signal and therefore destroyed after it, so at that point the only
    // remaining owners are on the coroutine's side.
    asio::io_context ctx;
    ShutdownSignal signal;
    auto waiter = [](ShutdownSignal signal, bool* flag) -> asio::awaitable<void> {
      SetOnDestroy guard{flag};
      co_await signal.wait();  // the frame holds the signal that holds the frame
    };
    asio::co_spawn(ctx, waiter(signal, &frame_destroyed), asio::detached);
    run_ready(ctx);
    EXPECT_FALSE(frame_destroyed);
  }
  EXPECT_TRUE(frame_destroyed) << "destroying the io_context destroys the suspended frame";
}

}  // namespace shutdown_test
}  // namespace base
