#pragma once
// A bounded multi-producer, single-consumer channel between tasks and threads.
//
//   auto [tx, rx] = base::channel<Command>(4096);
//   if (auto r = tx.try_send(cmd); !r && r.error().is_full()) ...  // never waits
//   co_await tx.send(cmd);                                          // waits for room
//   while (auto cmd = co_await rx.recv()) handle(*cmd);             // nullopt: closed and drained
//
// Every copy of a Sender, and every live Permit, counts as a sender. The channel closes when the
// last of them is gone (the receiver still drains what is queued, then sees the end) or when the
// Receiver is dropped (senders then get Closed; queued values are dropped). A receiver that hands
// work elsewhere and wants the answer back in its own queue reserves a slot for it
// (Receiver::try_reserve) instead of keeping a sender, which would keep its channel open.
//
// Senders waiting for room are all woken when room appears and race for it: waiting is the
// back-pressure path; try_send is the cheap path (one mutex, a deque push).
// A moved-from Sender, Receiver or Permit must not be used.

#include "base/channel_error.hpp"
#include "base/clock.hpp"
#include "base/wait_list.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace base {

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
class Permit;
template <typename T>
class WeakSender;

// A new channel with room for `capacity` (at least 1) queued values.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity);

namespace detail {

template <typename T>
struct ChannelState : SyncState {
  explicit ChannelState(size_t cap) : capacity(cap) {}

  // All below: mu held.
  size_t free_slots() const { return capacity - queue.size() - reserved; }

  void drop_sender() {
    if (--senders > 0) return;
    closed = true;
    receiver_waiters.wake_all();
  }

  // Removes the oldest value, or says why there is none.
  std::expected<T, ChannelError> take() {
    if (!queue.empty()) {
      T value = std::move(queue.front());
      queue.pop_front();
      sender_waiters.wake_all();
      return value;
    }
    if (closed) return std::unexpected(ChannelError::closed());
    return std::unexpected(ChannelError::empty());
  }

  const size_t capacity;
  // Guarded by mu:
  std::deque<T> queue;
  size_t reserved = 0;  // slots held by permits
  size_t senders = 1;   // Sender copies and live permits
  bool closed = false;
  bool receiver_alive = true;
  WaitList receiver_waiters;
  WaitList sender_waiters;
};

}  // namespace detail

// Slots reserved ahead: each send() fills one and cannot fail. Unused slots return to the
// channel when the permit is dropped.
template <typename T>
class Permit {
 public:
  Permit(Permit&& other) noexcept
      : state_(std::move(other.state_)), remaining_(std::exchange(other.remaining_, 0)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      remaining_ = std::exchange(other.remaining_, 0);
    }
    return *this;
  }
  ~Permit() { release(); }

  // Queues `value` in one reserved slot (dropped if the receiver is gone). Needs remaining() > 0.
  void send(T value) {
    assert(state_ && remaining_ > 0);
    std::lock_guard lock(state_->mu);
    --remaining_;
    --state_->reserved;
    if (!state_->receiver_alive) return;
    state_->queue.push_back(std::move(value));
    state_->receiver_waiters.wake_all();
  }

  // Reserved slots not used yet.
  size_t remaining() const { return remaining_; }

 private:
  friend class Sender<T>;
  Permit(std::shared_ptr<detail::ChannelState<T>> state, size_t n)
      : state_(std::move(state)), remaining_(n) {}

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->reserved -= remaining_;
      if (remaining_ > 0) state_->sender_waiters.wake_all();
      state_->drop_sender();
    }
    remaining_ = 0;
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  size_t remaining_ = 0;
};

template <typename T>
class Sender {
 public:
  using State = detail::ChannelState<T>;

  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value` if there is room, without waiting; Full or Closed hands the value back.
  std::expected<void, SendError<T>> try_send(T value) const {
    std::lock_guard lock(state_->mu);
    if (state_->closed)
      return std::unexpected(SendError<T>{ChannelError::closed(), std::move(value)});
    if (state_->free_slots() == 0)
      return std::unexpected(SendError<T>{ChannelError::full(), std::move(value)});
    state_->queue.push_back(std::move(value));
    state_->receiver_waiters.wake_all();
    return {};
  }

  // Waits for room and queues `value`; Closed hands the value back.
  asio::awaitable<std::expected<void, SendError<T>>> send(T value) const {
    return send_impl(state_, std::move(value));
  }

  // send() for plain threads (never call it on a runtime worker: it blocks the thread).
  std::expected<void, SendError<T>> blocking_send(T value) const {
    std::unique_lock lock(state_->mu);
    State* s = state_.get();
    detail::block_until(lock, s->sender_waiters, [s] { return s->closed || s->free_slots() > 0; });
    if (s->closed) return std::unexpected(SendError<T>{ChannelError::closed(), std::move(value)});
    s->queue.push_back(std::move(value));
    s->receiver_waiters.wake_all();
    return {};
  }

  // Queues as many of `values` as fit, from the front, without waiting; removes them from
  // `values` and returns how many (0 when full or closed).
  size_t try_send_many(std::vector<T>& values) const {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return 0;
    const size_t n = std::min(values.size(), state_->free_slots());
    for (size_t i = 0; i < n; ++i) state_->queue.push_back(std::move(values[i]));
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
    if (n > 0) state_->receiver_waiters.wake_all();
    return n;
  }

  // Queues all of `values` in order, waiting for room as needed (other senders' values may
  // come between parts). On Closed, `values` keeps those not queued.
  asio::awaitable<std::expected<void, ChannelError>> send_many(std::vector<T>& values) const {
    return send_many_impl(state_, values);
  }

  // Reserves `n` slots at once or none: Full when fewer are free (or n > capacity), Closed.
  std::expected<Permit<T>, ChannelError> try_reserve(size_t n = 1) const {
    std::lock_guard lock(state_->mu);
    return reserve_locked(state_, n);
  }

  // Waits until `n` slots are free together and reserves them. Full at once if n > capacity.
  asio::awaitable<std::expected<Permit<T>, ChannelError>> reserve(size_t n = 1) const {
    return reserve_impl(state_, n);
  }

  // A handle that does not keep the channel open (see WeakSender).
  WeakSender<T> downgrade() const { return WeakSender<T>(state_); }

  size_t capacity() const { return state_->capacity; }
  // Values queued now.
  size_t len() const {
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
  }
  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(size_t);
  friend class WeakSender<T>;
  friend class Receiver<T>;
  explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->drop_sender();
    }
    state_.reset();
  }

  static std::expected<Permit<T>, ChannelError> reserve_locked(const std::shared_ptr<State>& s,
                                                               size_t n) {
    if (s->closed) return std::unexpected(ChannelError::closed());
    if (n > s->free_slots()) return std::unexpected(ChannelError::full());
    s->reserved += n;
    ++s->senders;
    return Permit<T>(s, n);
  }

  static asio::awaitable<std::expected<void, SendError<T>>> send_impl(std::shared_ptr<State> s,
                                                                      T value) {
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (s->closed)
          co_return std::unexpected(SendError<T>{ChannelError::closed(), std::move(value)});
        if (s->free_slots() > 0) {
          s->queue.push_back(std::move(value));
          s->receiver_waiters.wake_all();
          co_return std::expected<void, SendError<T>>();
        }
      }
      State* raw = s.get();
      co_await detail::wait_until(
          s, [raw] { return raw->closed || raw->free_slots() > 0; }, raw->sender_waiters);
    }
  }

  static asio::awaitable<std::expected<void, ChannelError>> send_many_impl(std::shared_ptr<State> s,
                                                                         std::vector<T>& values) {
    while (!values.empty()) {
      {
        std::lock_guard lock(s->mu);
        if (s->closed) co_return std::unexpected(ChannelError::closed());
        const size_t n = std::min(values.size(), s->free_slots());
        for (size_t i = 0; i < n; ++i) s->queue.push_back(std::move(values[i]));
        values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
        if (n > 0) s->receiver_waiters.wake_all();
        if (values.empty()) break;
      }
      State* raw = s.get();
      co_await detail::wait_until(
          s, [raw] { return raw->closed || raw->free_slots() > 0; }, raw->sender_waiters);
    }
    co_return std::expected<void, ChannelError>();
  }

  static asio::awaitable<std::expected<Permit<T>, ChannelError>> reserve_impl(
      std::shared_ptr<State> s, size_t n) {
    if (n > s->capacity) co_return std::unexpected(ChannelError::full());
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        auto permit = reserve_locked(s, n);
        if (permit || permit.error().is_closed()) co_return permit;
      }
      State* raw = s.get();
      co_await detail::wait_until(
          s, [raw, n] { return raw->closed || raw->free_slots() >= n; }, raw->sender_waiters);
    }
  }

  std::shared_ptr<State> state_;
};

// A sender that does not count: the channel still closes when the last Sender is gone. For a
// helper task of the receiver's owner (a ticker) that must not keep its owner alive.
template <typename T>
class WeakSender {
 public:
  // A counting sender while the channel is open; nullopt once it is closed.
  std::optional<Sender<T>> lock() const {
    auto state = state_.lock();
    if (!state) return std::nullopt;
    std::lock_guard guard(state->mu);
    if (state->closed) return std::nullopt;
    ++state->senders;
    return Sender<T>(std::move(state));
  }

 private:
  friend class Sender<T>;
  friend class Receiver<T>;
  explicit WeakSender(std::weak_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::weak_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  using State = detail::ChannelState<T>;

  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value, waiting for one; nullopt once the channel is closed and drained.
  asio::awaitable<std::optional<T>> recv() { return recv_impl(state_); }

  // The next value without waiting: Empty, or Closed once closed and drained.
  std::expected<T, ChannelError> try_recv() {
    std::lock_guard lock(state_->mu);
    return state_->take();
  }

  // Appends up to `max` queued values to `out`, without waiting; how many.
  size_t try_recv_many(std::vector<T>& out, size_t max) {
    std::lock_guard lock(state_->mu);
    const size_t n = std::min(max, state_->queue.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    if (n > 0) state_->sender_waiters.wake_all();
    return n;
  }

  // Waits for a value, then takes up to `max` like try_recv_many; 0 once closed and drained.
  asio::awaitable<size_t> recv_many(std::vector<T>& out, size_t max) { return recv_many_impl(state_, out, max); }

  // Reserves `n` slots of this channel, as Sender::try_reserve does, for values queued later
  // from elsewhere: Full, or Closed once every sender is gone.
  std::expected<Permit<T>, ChannelError> try_reserve(size_t n = 1) const {
    std::lock_guard lock(state_->mu);
    return Sender<T>::reserve_locked(state_, n);
  }

  // The next value for plain threads (never on a runtime worker: it blocks the thread):
  // Closed once closed and drained, Timeout when `timeout` of real time passed first.
  std::expected<T, ChannelError> blocking_recv_for(MonoDuration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(state_->mu);
    State* s = state_.get();
    if (!detail::block_until(
            lock, s->receiver_waiters, [s] { return s->closed || !s->queue.empty(); }, deadline))
      return std::unexpected(ChannelError::timeout());
    return s->take();
  }

  // Completes once try_recv() would not report Empty; takes nothing (for select).
  asio::awaitable<void> ready() const {
    State* raw = state_.get();
    return detail::wait_until(
        state_, [raw] { return raw->closed || !raw->queue.empty(); }, raw->receiver_waiters);
  }

  // A sender for the receiver's own helpers that does not keep the channel open.
  WeakSender<T> weak_sender() const { return WeakSender<T>(state_); }

  size_t capacity() const { return state_->capacity; }
  size_t len() const {
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
  }
  // True once every sender is gone (queued values may remain).
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(size_t);
  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      state_->closed = true;
      dropped.swap(state_->queue);
      state_->sender_waiters.wake_all();
    }
    state_.reset();
  }

  static asio::awaitable<size_t> recv_many_impl(std::shared_ptr<State> s, std::vector<T>& out, size_t max) {
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        const size_t n = std::min(max, s->queue.size());
        for (size_t i = 0; i < n; ++i) {
          out.push_back(std::move(s->queue.front()));
          s->queue.pop_front();
        }
        if (n > 0) {
          s->sender_waiters.wake_all();
          co_return n;
        }
        if (s->closed) co_return 0;
      }
      State* raw = s.get();
      co_await detail::wait_until(
          s, [raw] { return raw->closed || !raw->queue.empty(); }, raw->receiver_waiters);
    }
  }

  static asio::awaitable<std::optional<T>> recv_impl(std::shared_ptr<State> s) {
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        auto taken = s->take();
        if (taken) co_return std::move(*taken);
        if (taken.error().is_closed()) co_return std::nullopt;
      }
      State* raw = s.get();
      co_await detail::wait_until(
          s, [raw] { return raw->closed || !raw->queue.empty(); }, raw->receiver_waiters);
    }
  }

  std::shared_ptr<State> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace base
