/*
 * Supplies time from two sources: asio steady timers for real time, and a manual clock whose
 * sleepers wait in lists keyed by deadline. A manual sleeper queues itself under the state's mutex
 * and wakes the threads that count sleepers; advance() takes the same mutex, moves the clock and
 * wakes the lists now due. The coroutines hold the shared state themselves, so a sleeping one does
 * not depend on the ManualTimers object staying alive.
 */
#include "base/timers.hpp"

#include "base/sync/wait_list.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <map>
#include <memory>
#include <system_error>

namespace base {

// The base answer for sources that cannot be armed; the arguments are not used.
detail::Armed TimerSource::arm_wake_at(MonoInstant, detail::SelectArms&) { return detail::Armed::Unsupported; }

MonoInstant SteadyTimers::now() const {
  return std::chrono::time_point_cast<MonoDuration>(std::chrono::steady_clock::now());
}

asio::awaitable<void> SteadyTimers::sleep_until(MonoInstant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> SteadyTimers::wake_at(MonoInstant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  std::error_code ec;  // operation_aborted once cancelled: the caller re-checks the time
  // Stores the error in ec instead of throwing, so cancellation ends the wait like an expiry does.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await timer.async_wait(token);
}

detail::Armed SteadyTimers::arm_wake_at(MonoInstant deadline, detail::SelectArms& arms) {
  // A deadline already reached needs no timer.
  if (now() >= deadline) return detail::Armed::Ready;
  auto timer = std::make_shared<asio::steady_timer>(arms.executor(), deadline);
  // Cancelling the timer completes this handler with an error, and then the waiter is left alone.
  // After an expiry it is resumed only if claim() succeeds.
  timer->async_wait([waiter = arms.waiter()](const std::error_code& ec) {
    if (!ec && waiter->claim()) waiter->resume(std::error_code());
  });
  // This closure also keeps the timer alive after the function returns; destroying a steady_timer
  // cancels its wait.
  arms.on_disarm([timer] { timer->cancel(); });
  return detail::Armed::Waiting;
}

TimerSource& steady_timers() {
  static SteadyTimers timers;
  return timers;
}

struct ManualTimers::State : detail::SyncState {
  explicit State(std::shared_ptr<ManualClock> c) : clock(std::move(c)) {}
  const std::shared_ptr<ManualClock> clock;
  // Guarded by mu: sleepers by deadline, and the threads waiting for sleepers to arrive.
  std::map<MonoInstant, detail::WaitList> sleepers;
  detail::WaitList sleeper_watchers;

  // Call with mu held. Sums the list sizes because sleepers with the same deadline share one map
  // entry.
  size_t count_sleepers() const {
    size_t n = 0;
    for (const auto& [deadline, list] : sleepers) n += list.size();
    return n;
  }
};

ManualTimers::ManualTimers(std::shared_ptr<ManualClock> clock)
    : clock_(std::move(clock)), state_(std::make_shared<State>(clock_)) {}

ManualTimers::~ManualTimers() = default;

MonoInstant ManualTimers::now() const { return clock_->now_mono(); }

asio::awaitable<void> ManualTimers::sleep_until(MonoInstant deadline) {
  // Passes the state by value, so the coroutine frame owns a reference to it and needs no this
  // pointer.
  return sleep_on(state_, deadline);
}

asio::awaitable<void> ManualTimers::wake_at(MonoInstant deadline) { return wake_on(state_, deadline); }

detail::Armed ManualTimers::arm_wake_at(MonoInstant deadline, detail::SelectArms& arms) {
  State* raw = state_.get();
  return arms.arm(
      state_, [raw, deadline] { return raw->clock->now_mono() >= deadline; },
      [raw, deadline](detail::Wakes& wakes) -> detail::WaitList& {
        // A new sleeper changes the count, so threads blocked in wait_for_sleepers() must check it
        // again.
        raw->sleeper_watchers.wake_all(wakes);
        return raw->sleepers[deadline];
      });
}

asio::awaitable<void> ManualTimers::wake_on(std::shared_ptr<State> s, MonoInstant deadline) {
  State* raw = s.get();
  auto due = [raw, deadline] { return raw->clock->now_mono() >= deadline; };
  // One wait, not a loop: a cancelled one returns and the caller re-checks.
  auto wait = detail::wait_until<detail::OnCancel::Return>(
      s, due, [raw, deadline](detail::Wakes& wakes) -> detail::WaitList& {
        raw->sleeper_watchers.wake_all(wakes);
        return raw->sleepers[deadline];
      });
  co_await std::move(wait);
}

void ManualTimers::advance(MonoDuration d) {
  // Declared before the lock and therefore destroyed after the mutex is released.
  detail::Wakes wakes;
  std::lock_guard lock(state_->mu);
  // Moves the clock under the mutex that sleepers are queued under, so no sleeper can join the map
  // between the new time and the wake-ups.
  clock_->advance(d);
  const MonoInstant now = clock_->now_mono();
  auto& sleepers = state_->sleepers;
  // The map is ordered by deadline, so the loop can stop at the first later one: with sleepers at
  // 5 and 10 and the time at 7, only the first is woken and erased.
  while (!sleepers.empty() && sleepers.begin()->first <= now) {
    sleepers.begin()->second.wake_all(wakes);
    sleepers.erase(sleepers.begin());
  }
}

size_t ManualTimers::sleepers() const {
  std::lock_guard lock(state_->mu);
  return state_->count_sleepers();
}

bool ManualTimers::wait_for_sleepers(size_t at_least, MonoDuration limit) const {
  // The limit runs on the real clock, as manual time need not move while this thread is blocked.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(state_->mu);
  State* s = state_.get();
  return detail::block_until(
      lock, s->sleeper_watchers, [s, at_least] { return s->count_sleepers() >= at_least; }, deadline);
}

asio::awaitable<void> ManualTimers::sleep_on(std::shared_ptr<State> s, MonoInstant deadline) {
  State* raw = s.get();
  auto due = [raw, deadline] { return raw->clock->now_mono() >= deadline; };
  // Returns at once for a past deadline, and checks the time again after each wake-up instead of
  // taking the wake-up as proof.
  while (!due()) {
    // The watchers wake under the lock that the new sleeper is queued under, so they see it.
    co_await detail::wait_until(
        s, due, [raw, deadline](detail::Wakes& wakes) -> detail::WaitList& {
          raw->sleeper_watchers.wake_all(wakes);
          return raw->sleepers[deadline];
        });
  }
}

}  // namespace base
