#pragma once
// Timer sources: where waiting for a point in monotonic time comes from, so that code with
// periods and timeouts (intervals, timed receives) can be driven by a test without sleeping.
//
// Production code takes a `TimerSource&` and is given `steady_timers()`. A test gives it a
// `ManualTimers` and moves time with advance(), which wakes the due sleepers earliest first;
// running the test's io_context (poll()) then lets the woken coroutines go on.

#include "base/clock.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace base {
namespace detail {
class SelectArms;
enum class Armed : uint8_t;
}  // namespace detail

class TimerSource {
 public:
  virtual ~TimerSource() = default;
  // The current monotonic time of this source.
  virtual MonoInstant now() const = 0;
  // Completes once now() >= deadline. Cancellable like any asio wait.
  virtual asio::awaitable<void> sleep_until(MonoInstant deadline) = 0;
  // sleep_until(now() + d).
  asio::awaitable<void> sleep_for(MonoDuration d) { return sleep_until(now() + d); }
  // As sleep_until, but a cancelled wait returns instead of throwing, early (for select, which
  // re-checks the time). Sources that do not override it throw as sleep_until does.
  virtual asio::awaitable<void> wake_at(MonoInstant deadline) { return sleep_until(deadline); }
  // Arms a select's wait for the deadline; sources that do not override it cannot be armed,
  // and a select over them races its branches instead.
  virtual detail::Armed arm_wake_at(MonoInstant deadline, detail::SelectArms& arms);
};

// Real time: an asio::steady_timer on the awaiting coroutine's executor.
class SteadyTimers final : public TimerSource {
 public:
  MonoInstant now() const override;
  asio::awaitable<void> sleep_until(MonoInstant deadline) override;
  asio::awaitable<void> wake_at(MonoInstant deadline) override;
  detail::Armed arm_wake_at(MonoInstant deadline, detail::SelectArms& arms) override;
};

// The process-wide real timer source.
TimerSource& steady_timers();

// Test time: a ManualClock that moves only through advance(). Thread-safe.
class ManualTimers final : public TimerSource {
 public:
  explicit ManualTimers(std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>());
  ~ManualTimers() override;

  MonoInstant now() const override;
  asio::awaitable<void> sleep_until(MonoInstant deadline) override;
  asio::awaitable<void> wake_at(MonoInstant deadline) override;
  detail::Armed arm_wake_at(MonoInstant deadline, detail::SelectArms& arms) override;

  // Moves the clock forward by `d` and wakes every sleeper now due, earliest deadline first.
  // Move time only through here: advancing the clock directly wakes nobody.
  void advance(MonoDuration d);
  // Coroutines sleeping now (lets a test see that the code under test went to sleep).
  size_t sleepers() const;
  // Blocks the calling thread until at least `at_least` coroutines sleep; false when `limit`
  // of real time passed first. Never call it on a thread that runs the sleepers.
  bool wait_for_sleepers(size_t at_least, MonoDuration limit = std::chrono::seconds(10)) const;
  // The clock behind this source, for code that reads time through the Clock interface.
  const std::shared_ptr<ManualClock>& clock() const { return clock_; }

 private:
  struct State;
  static asio::awaitable<void> sleep_on(std::shared_ptr<State> s, MonoInstant deadline);
  static asio::awaitable<void> wake_on(std::shared_ptr<State> s, MonoInstant deadline);

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<State> state_;
};

}  // namespace base
