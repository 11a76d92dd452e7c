#pragma once
// The latest value of something, for any number of receivers.
//
//   auto [status_tx, status_rx] = base::watch<Status>(Status::Starting);
//   status_tx.send(Status::Running);
//   while (co_await status_rx.changed()) show(status_rx.borrow());  // ends: sender gone
//
// Receivers see the newest value only: values sent between two looks are skipped.
// borrow() returns a copy; for a large value, watch a std::shared_ptr<const V>.

#include "base/sync/channel_error.hpp"
#include "base/sync/wait_list.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace base {

template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

namespace detail {

template <typename T>
struct WatchState : SyncState {
  explicit WatchState(T v) : value(std::move(v)) {}
  // Guarded by mu:
  T value;
  uint64_t version = 0;
  bool sender_alive = true;
  WaitList waiters;
};

}  // namespace detail

template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value and wakes every receiver waiting in changed().
  void send(T value) {
    {
      detail::Wakes wakes;
      std::lock_guard lock(state_->mu);
      std::swap(state_->value, value);
      ++state_->version;
      state_->waiters.wake_all(wakes);
    }
    // The old value is destroyed here, outside the lock.
  }

  // A copy of the current value.
  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mu);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    detail::Wakes wakes;
    std::lock_guard lock(state_->mu);
    state_->sender_alive = false;
    state_->waiters.wake_all(wakes);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// Copies share the value and start from the same last-seen version.
template <typename T>
class WatchReceiver {
 public:
  using State = detail::WatchState<T>;

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }

  // True when a value newer than the last seen one was sent.
  bool has_changed() const {
    std::lock_guard lock(state_->mu);
    return state_->version != seen_;
  }

  // Waits for a value newer than the last seen one and marks it seen; Closed once the sender is
  // gone and nothing newer is left. The receiver must outlive the wait.
  asio::awaitable<std::expected<void, ChannelError>> changed() {
    State* raw = state_.get();
    for (;;) {
      {
        std::lock_guard lock(raw->mu);
        if (raw->version != seen_) {
          seen_ = raw->version;
          co_return std::expected<void, ChannelError>();
        }
        if (!raw->sender_alive) co_return std::unexpected(ChannelError::closed());
      }
      const uint64_t seen = seen_;
      co_await detail::wait_until(
          state_, [raw, seen] { return raw->version != seen || !raw->sender_alive; }, raw->waiters);
    }
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  WatchReceiver(std::shared_ptr<State> state, uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<State> state_;
  uint64_t seen_ = 0;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace base
