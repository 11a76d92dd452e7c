/*
 * Keeps one flag and one waiter list in a state block shared by all copies of a signal. trigger()
 * sets the flag and wakes the list under the mutex; wait(), ready() and arm() pass the same flag
 * test and list to the wait helpers.
 */
#include "base/sync/shutdown.hpp"

#include "base/sync/wait_list.hpp"

#include <atomic>

namespace base {

struct ShutdownSignal::State : detail::SyncState {
  std::atomic<bool> triggered{false};  // written under mu; read anywhere
  detail::WaitList waiters;            // guarded by mu
};

ShutdownSignal::ShutdownSignal() : state_(std::make_shared<State>()) {}

bool ShutdownSignal::trigger() const {
  // Declared before the lock, so it is destroyed after the mutex is released.
  detail::Wakes wakes;
  std::lock_guard lock(state_->mu);
  if (state_->triggered.load()) return false;
  state_->triggered.store(true);
  state_->waiters.wake_all(wakes);
  return true;
}

bool ShutdownSignal::is_triggered() const { return state_->triggered.load(); }

asio::awaitable<void> ShutdownSignal::wait() const {
  State* raw = state_.get();
  // Only trigger() wakes these waiters, so one wake means the flag is set.
  return detail::wait_until(
      state_, [raw] { return raw->triggered.load(); }, raw->waiters);
}

asio::awaitable<void> ShutdownSignal::ready() const {
  State* raw = state_.get();
  return detail::wait_until<detail::OnCancel::Return>(
      state_, [raw] { return raw->triggered.load(); }, raw->waiters);
}

detail::Armed ShutdownSignal::arm(detail::SelectArms& arms) const {
  State* raw = state_.get();
  return arms.arm(state_, [raw] { return raw->triggered.load(); }, raw->waiters);
}

}  // namespace base
