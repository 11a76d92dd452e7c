/*
 * Hands out ticks from a single due time, which moves only when try_tick takes one.
 */
#include "base/interval.hpp"

namespace base {

Interval::Interval(TimerSource& timers, MonoDuration period)
    : timers_(timers), period_(period), next_(timers.now() + period) {}

std::optional<MonoInstant> Interval::try_tick() {
  if (timers_.now() < next_) return std::nullopt;
  const MonoInstant due = next_;
  // Counts from the due time, not from now, so late calls don't shift later ticks.
  next_ += period_;
  return due;
}

asio::awaitable<MonoInstant> Interval::tick() {
  for (;;) {
    if (auto due = try_tick()) co_return *due;
    co_await timers_.sleep_until(next_);
  }
}

asio::awaitable<void> Interval::ready() { return timers_.wake_at(next_); }

}  // namespace base
