#pragma once
// A bounded channel whose every receiver gets every value.
//
//   auto [events_tx, events_rx] = base::broadcast<Event>(256);
//   auto other_rx = events_tx.subscribe();
//   events_tx.send(event);
//   auto ev = co_await events_rx.recv();  // value, Lagged(n) or Closed
//
// The channel keeps the newest `capacity` values. A receiver that falls further behind gets
// Lagged with the number of values it missed, and then goes on at the oldest value kept.
// It closes when every sender is gone (receivers first take what is left).

#include "base/sync/channel_error.hpp"
#include "base/sync/wait_list.hpp"

#include <asio/awaitable.hpp>

#include <cassert>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <typename T>
class BroadcastSender;
template <typename T>
class BroadcastReceiver;

// A new broadcast channel keeping the newest `capacity` (at least 1) values.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(size_t capacity);

namespace detail {

template <typename T>
struct BroadcastState : SyncState {
  explicit BroadcastState(size_t cap) : capacity(cap) {}

  // mu held: sequence number one past the newest value.
  uint64_t end_seq() const { return first_seq + values.size(); }

  // mu held: the value at `next` for a receiver, advancing `next`.
  std::expected<T, ChannelError> take(uint64_t& next) const {
    if (next < first_seq) {
      const uint64_t missed = first_seq - next;
      next = first_seq;
      return std::unexpected(ChannelError::lagged(missed));
    }
    if (next < end_seq()) return values[static_cast<size_t>(next++ - first_seq)];
    if (senders == 0) return std::unexpected(ChannelError::closed());
    return std::unexpected(ChannelError::empty());
  }

  const size_t capacity;
  // Guarded by mu:
  std::deque<T> values;
  uint64_t first_seq = 0;  // sequence number of values.front()
  size_t senders = 1;
  size_t receivers = 1;
  WaitList waiters;
};

}  // namespace detail

template <typename T>
class BroadcastSender {
 public:
  using State = detail::BroadcastState<T>;

  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) *this = BroadcastSender(other);
    return *this;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Queues `value` for every receiver, dropping the oldest value when full. Returns the number
  // of receivers alive now (0: nobody will see it).
  size_t send(T value) const {
    std::optional<T> dropped;  // destroyed after the lock is released
    detail::Wakes wakes;
    std::lock_guard lock(state_->mu);
    state_->values.push_back(std::move(value));
    if (state_->values.size() > state_->capacity) {
      dropped.emplace(std::move(state_->values.front()));
      state_->values.pop_front();
      ++state_->first_seq;
    }
    state_->waiters.wake_all(wakes);
    return state_->receivers;
  }

  // A new receiver that gets the values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->end_seq());
  }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(size_t);
  explicit BroadcastSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    {
      detail::Wakes wakes;
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) state_->waiters.wake_all(wakes);
    }
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

template <typename T>
class BroadcastReceiver {
 public:
  using State = detail::BroadcastState<T>;

  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // The next value for this receiver, waiting for one: Lagged(n) after falling behind, Closed
  // when every sender is gone and nothing is left. The receiver must outlive the wait.
  asio::awaitable<std::expected<T, ChannelError>> recv() {
    State* raw = state_.get();
    for (;;) {
      {
        std::lock_guard lock(raw->mu);
        auto taken = raw->take(next_);
        if (taken || !taken.error().is_empty()) co_return taken;
      }
      const uint64_t next = next_;
      co_await detail::wait_until(
          state_, [raw, next] { return next < raw->end_seq() || raw->senders == 0; }, raw->waiters);
    }
  }

  // The next value without waiting: Empty, Lagged(n) or Closed.
  std::expected<T, ChannelError> try_recv() {
    std::lock_guard lock(state_->mu);
    return state_->take(next_);
  }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(size_t);
  BroadcastReceiver(std::shared_ptr<State> state, uint64_t next)
      : state_(std::move(state)), next_(next) {}

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      --state_->receivers;
    }
    state_.reset();
  }

  std::shared_ptr<State> state_;
  uint64_t next_ = 0;  // sequence number of the next value to take
};

template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  return {BroadcastSender<T>(state), BroadcastReceiver<T>(state, 0)};
}

}  // namespace base
