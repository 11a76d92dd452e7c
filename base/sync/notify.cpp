/*
 * Keeps one permit flag and a waiter list under a mutex, in state that copies of a Notify share.
 * notify_one() sets the flag and wakes all waiters; a woken notified() loops back to compete for
 * the flag under the lock, while ready() and arm() only watch it.
 */
#include "base/sync/notify.hpp"

#include "base/sync/wait_list.hpp"

namespace base {

struct Notify::State : detail::SyncState {
  // Guarded by mu:
  bool permit = false;
  detail::WaitList waiters;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() const {
  // Declared before the lock, so it is destroyed after the mutex is released.
  detail::Wakes wakes;
  std::lock_guard lock(state_->mu);
  state_->permit = true;
  state_->waiters.wake_all(wakes);
}

bool Notify::try_notified() const {
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->permit, false);
}

asio::awaitable<void> Notify::ready() const {
  State* raw = state_.get();
  return detail::wait_until<detail::OnCancel::Return>(
      state_, [raw] { return raw->permit; }, raw->waiters);
}

detail::Armed Notify::arm(detail::SelectArms& arms) const {
  State* raw = state_.get();
  return arms.arm(state_, [raw] { return raw->permit; }, raw->waiters);
}

// The coroutine gets its own reference to the state, so it may outlive this Notify.
asio::awaitable<void> Notify::notified() const { return notified_impl(state_); }

asio::awaitable<void> Notify::notified_impl(std::shared_ptr<State> s) {
  State* raw = s.get();
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (std::exchange(s->permit, false)) co_return;
    }
    co_await detail::wait_until(
        s, [raw] { return raw->permit; }, raw->waiters);
  }
}

}  // namespace base
