/*
 * Tests Interval and the ManualTimers under it by moving time by hand. Coroutines start and run
 * until they sleep, the test advances the timers, then runs the context again to see which ones
 * woke. The last test also uses a second thread, so that it can block until the sleepers have
 * registered.
 */
#include "base/interval.hpp"

#include "base/async_testing.hpp"
#include "base/timers.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace interval_test {

using namespace std::chrono_literals;
using async_test::run_ready;

TEST(Interval, MissedTicksFireBackToBackAndTheScheduleKeepsItsPhase) {
  asio::io_context ctx;
  ManualTimers timers;
  const MonoInstant start = timers.now();
  Interval interval(timers, 250ms);
  std::vector<MonoInstant> ticks;
  asio::co_spawn(
      ctx,
      [](Interval& interval, std::vector<MonoInstant>& ticks) -> asio::awaitable<void> {
        // The lambda object is destroyed right after the co_spawn statement, so captures would
        // dangle; the reference parameters are kept in the coroutine's frame.
        for (;;) ticks.push_back(co_await interval.tick());
      }(interval, ticks),
      asio::detached);
  run_ready(ctx);
  EXPECT_TRUE(ticks.empty()) << "the first tick is one period away";
  EXPECT_EQ(timers.sleepers(), 1u);

  timers.advance(1100ms);  // four ticks missed
  run_ready(ctx);
  EXPECT_EQ(ticks, (std::vector<MonoInstant>{start + 250ms, start + 500ms, start + 750ms,
                                             start + 1000ms}));
  EXPECT_EQ(timers.sleepers(), 1u) << "caught up, it sleeps again";

  // Now is 1200 ms, short of the tick due at 1250 ms; the next 50 ms reach it exactly, which
  // counts as due.
  timers.advance(100ms);
  run_ready(ctx);
  EXPECT_EQ(ticks.size(), 4u) << "the next tick is due at 1250 ms, not 1100 + 250 ms";
  timers.advance(50ms);
  run_ready(ctx);
  ASSERT_EQ(ticks.size(), 5u);
  EXPECT_EQ(ticks.back(), start + 1250ms);
}

TEST(ManualTimers, AdvanceWakesDueSleepersEarliestFirst) {
  asio::io_context ctx;
  ManualTimers timers;
  std::vector<int> woke;
  auto sleeper = [](TimerSource& timers, MonoDuration d, int id,
                    std::vector<int>& woke) -> asio::awaitable<void> {
    co_await timers.sleep_for(d);
    woke.push_back(id);
  };
  // Started out of deadline order, so the result shows that deadlines, not start order, decide who
  // wakes first.
  asio::co_spawn(ctx, sleeper(timers, 300ms, 3, woke), asio::detached);
  asio::co_spawn(ctx, sleeper(timers, 100ms, 1, woke), asio::detached);
  asio::co_spawn(ctx, sleeper(timers, 900ms, 9, woke), asio::detached);
  asio::co_spawn(ctx, sleeper(timers, 0ms, 0, woke), asio::detached);
  run_ready(ctx);
  EXPECT_EQ(woke, std::vector<int>{0}) << "a deadline already reached does not sleep";

  timers.advance(500ms);
  run_ready(ctx);
  EXPECT_EQ(woke, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(timers.sleepers(), 1u);
  EXPECT_EQ(timers.clock()->now_mono(), timers.now());
}

TEST(ManualTimers, ThreadWaitsUntilEnoughCoroutinesSleep) {
  asio::io_context ctx;
  ManualTimers timers;
  EXPECT_FALSE(timers.wait_for_sleepers(1, 0ms));
  auto first = async_test::start(ctx, timers.sleep_for(5s));
  auto second = async_test::start(ctx, timers.sleep_for(7s));
  std::thread sleepers_thread([&ctx] { run_ready(ctx); });
  EXPECT_TRUE(timers.wait_for_sleepers(2, 20s));
  // Joined before time moves, so from here on only this thread runs the context.
  sleepers_thread.join();
  // Reaches both deadlines, 5 s and 7 s, in one step.
  timers.advance(7s);
  ASSERT_TRUE(async_test::run_until(ctx, [&] { return first.ready() && second.ready(); }));
}

}  // namespace interval_test
}  // namespace base
