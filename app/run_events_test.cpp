/*
 * Checks the exit sequence on manual timers, so seconds and hours pass without waiting. The first
 * two tests build ExitSteps from small coroutines, start shutdown_on_exit on a local io_context
 * and let ready work run, with flags and counters showing which steps began, finished or were
 * dropped. The last looks only at what exit_steps returns for a null state.
 */
#include "app/run_events.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>

#include "base/async_testing.hpp"
#include "base/timers.hpp"

namespace corvanta::app {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A step that waits an hour of test time and notes whether it ever went on.
asio::awaitable<void> hang(base::ManualTimers& timers, bool* started, bool* resumed) {
  *started = true;
  co_await timers.sleep_for(hours(1));
  *resumed = true;
}

TEST(ShutdownOnExitTest, HangingStepsAreAbandonedAtFiveThenTwoSeconds) {
  asio::io_context io;
  base::ManualTimers timers;
  bool runtime_started = false, runtime_resumed = false, ble_started = false, ble_resumed = false;
  ExitSteps steps{.shutdown_runtime = [&] { return hang(timers, &runtime_started, &runtime_resumed); },
                  .stop_ble_peer = [&] { return hang(timers, &ble_started, &ble_resumed); }};
  auto done = base::async_test::start(io, shutdown_on_exit(steps, io.get_executor(), timers));
  base::async_test::run_ready(io);
  EXPECT_TRUE(runtime_started);
  EXPECT_FALSE(ble_started);

  // At 4.999 s the first step still holds the sequence; the next millisecond reaches 5 s, aborts
  // it and lets the second begin.
  timers.advance(seconds(5) - milliseconds(1));
  base::async_test::run_ready(io);
  EXPECT_FALSE(ble_started);
  timers.advance(milliseconds(1));
  base::async_test::run_ready(io);
  EXPECT_TRUE(ble_started);
  EXPECT_FALSE(done.ready());

  // The second limit counts from the start of its own step, so the sequence ends at 5 + 2 = 7 s.
  timers.advance(seconds(2));
  base::async_test::run_ready(io);
  ASSERT_TRUE(done.ready());
  // The hour-long waits would have ended at 1 h and 1 h 5 s; moving past both shows that neither
  // coroutine is still there to resume.
  timers.advance(hours(2));
  base::async_test::run_ready(io);
  EXPECT_FALSE(runtime_resumed);  // abandoned where it waited
  EXPECT_FALSE(ble_resumed);
}

TEST(ShutdownOnExitTest, StepsThatFinishEndTheSequenceAtOnceAndAMissingRuntimeIsSkipped) {
  asio::io_context io;
  base::ManualTimers timers;
  int runtime_stops = 0, ble_stops = 0;
  auto count = [](int* n) -> asio::awaitable<void> {
    ++*n;
    co_return;
  };
  for (bool with_runtime : {true, false}) {
    ExitSteps steps;
    if (with_runtime) steps.shutdown_runtime = [&] { return count(&runtime_stops); };
    steps.stop_ble_peer = [&] { return count(&ble_stops); };
    auto done = base::async_test::start(io, shutdown_on_exit(steps, io.get_executor(), timers));
    base::async_test::run_ready(io);
    EXPECT_TRUE(done.ready());
  }
  EXPECT_EQ(runtime_stops, 1);
  EXPECT_EQ(ble_stops, 2);
  // No sleeper may stay behind: the limit's timer has to be dropped when its step wins the race.
  EXPECT_EQ(timers.sleepers(), 0u);
}

TEST(ShutdownOnExitTest, WithoutAStateOnlyTheBluetoothStepRuns) {
  const ExitSteps steps = exit_steps(nullptr);
  EXPECT_FALSE(steps.shutdown_runtime);
  EXPECT_TRUE(steps.stop_ble_peer);
}

}  // namespace
}  // namespace corvanta::app
