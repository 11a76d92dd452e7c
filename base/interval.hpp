#pragma once
// Periodic ticks on a TimerSource.
//
//   base::Interval housekeeping(timers, std::chrono::milliseconds(250));
//   for (;;) { co_await housekeeping.tick(); run_jobs(); }
//
// Ticks are due at start + k * period (the first one period after construction). A task that
// falls behind (a long tick, a suspended machine) gets the missed ticks back to back until it
// has caught up; the schedule keeps its phase. Give it steady_timers() in production and a
// ManualTimers in tests. Used by one task at a time; the interval must outlive its waits.

#include "base/clock.hpp"
#include "base/timers.hpp"

#include <asio/awaitable.hpp>

#include <optional>

namespace base {

class Interval {
 public:
  Interval(TimerSource& timers, MonoDuration period);

  // Waits for the next due tick and returns its scheduled time.
  asio::awaitable<MonoInstant> tick();
  // The next tick if it is due now; never waits.
  std::optional<MonoInstant> try_tick();
  // Completes once a tick is due; takes nothing (for select). A cancelled wait returns instead
  // of throwing: the caller re-checks.
  asio::awaitable<void> ready();
  // Arms a select's wait for the same condition.
  detail::Armed arm(detail::SelectArms& arms) { return timers_.arm_wake_at(next_, arms); }

  MonoDuration period() const { return period_; }

 private:
  TimerSource& timers_;
  const MonoDuration period_;
  MonoInstant next_;
};

}  // namespace base
