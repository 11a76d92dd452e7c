#pragma once
// A bounded multi-producer, single-consumer channel between tasks and threads.
//
//   auto [tx, rx] = base::channel<Command>(4096);
//   if (auto r = tx.try_send(cmd); !r && r.error().is_full()) ...  // never waits
//   co_await tx.send(cmd);                                          // waits for room
//   while (auto cmd = co_await rx.recv()) handle(*cmd);             // nullopt: closed and drained
//   while (co_await rx.recv_many(batch, 64) > 0) ...                // 0: closed and drained
//
// Every copy of a Sender, and every live Permit, counts as a sender. The channel closes when the
// last of them is gone (the receiver still drains what is queued, then sees the end) or when the
// Receiver is dropped (senders then get Closed; queued values are dropped). A receiver that hands
// work elsewhere and wants the answer back in its own queue reserves a slot for it
// (Receiver::try_reserve) instead of keeping a sender, which would keep its channel open.
//
// Senders waiting for room wait in line. Each slot that frees (a value taken, an unused slot
// of a dropped permit) wakes one of them, which then checks again: a sender that did not wait
// may have taken the slot first, and the woken one waits again. A waiting send that is
// cancelled queues nothing, and if it had been woken already it wakes the next in line
// instead, so no slot stays free while senders wait. Waiters for reserve(n > 1) wait apart
// and are all woken when slots free. Closing wakes everyone.
// try_send is the cheap path: one mutex, no allocation (the ring of queued values grows by
// doubling up to the capacity and keeps its memory).
// A moved-from Sender, Receiver or Permit must not be used.

#include "base/sync/channel_error.hpp"
#include "base/clock.hpp"
#include "base/sync/ring_queue.hpp"
#include "base/sync/wait_list.hpp"

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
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
  explicit ChannelState(size_t cap) : capacity(cap), queue(cap) {}

  // All below: mu held. Those that wake waiters do it through `wakes`, once mu is released.
  size_t free_slots() const { return capacity - queue.size() - reserved; }

  // `count` slots became free: one waiting sender per slot. The (rare) waiters for several
  // slots are all woken, so that a single slot is never handed to one that needs more.
  void slots_freed(size_t count, Wakes& wakes) {
    for (; count > 0 && !sender_waiters.empty(); --count) sender_waiters.wake_one(wakes);
    if (!bulk_waiters.empty() && free_slots() > 1) bulk_waiters.wake_all(wakes);
  }

  void close(Wakes& wakes) {
    closed = true;
    receiver_waiters.wake_all(wakes);
    sender_waiters.wake_all(wakes);
    bulk_waiters.wake_all(wakes);
  }

  void drop_sender(Wakes& wakes) {
    if (--senders == 0) close(wakes);
  }

  // Needs a free slot.
  void push(T&& value, Wakes& wakes) {
    queue.push_back(std::move(value));
    receiver_waiters.wake_all(wakes);
  }

  // Queues values[first...] while slots are free; wakes the receiver once. How many.
  size_t push_from(std::vector<T>& values, size_t first, Wakes& wakes) {
    const size_t count = std::min(free_slots(), values.size() - first);
    queue.reserve(queue.size() + count);  // then no push can fail half way
    for (size_t i = first; i < first + count; ++i) queue.push_back(std::move(values[i]));
    if (count > 0) receiver_waiters.wake_all(wakes);
    return count;
  }

  // Removes the oldest value, or says why there is none.
  std::expected<T, ChannelError> take(Wakes& wakes) {
    if (queue.empty()) {
      if (closed) return std::unexpected(ChannelError::closed());
      return std::unexpected(ChannelError::empty());
    }
    std::expected<T, ChannelError> taken(std::move(queue.front()));
    queue.pop_front();
    slots_freed(1, wakes);
    return taken;
  }

  // Appends up to `max` values to `out`; how many.
  size_t take_many(std::vector<T>& out, size_t max, Wakes& wakes) {
    const size_t count = std::min(max, queue.size());
    if (count == 0) return 0;
    // Grow geometrically: callers append batch after batch to one vector.
    if (out.capacity() - out.size() < count)
      out.reserve(std::max(out.size() + count, 2 * out.capacity()));
    for (size_t i = 0; i < count; ++i) {
      out.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    slots_freed(count, wakes);
    return count;
  }

  const size_t capacity;
  // Guarded by mu:
  RingQueue<T> queue;
  size_t reserved = 0;  // slots held by permits
  size_t senders = 1;   // Sender copies and live permits
  bool closed = false;
  bool receiver_alive = true;
  WaitList receiver_waiters;
  WaitList sender_waiters;  // each needs one slot: send, send_many, blocking_send, reserve(1)
  WaitList bulk_waiters;    // reserve(n > 1)
};

// Armed while a sender waits for a slot: if the sender ends before it looked at the slot it
// may have been woken for (cancelled once the wake was on its way, or destroyed with its
// execution context), the wake goes to the next waiting sender. A wake too many is harmless.
template <typename T>
struct WakeRelay {
  ChannelState<T>* state;
  bool armed = true;

  ~WakeRelay() {
    if (!armed) return;
    Wakes wakes;
    std::lock_guard lock(state->mu);
    if (state->free_slots() > 0) state->sender_waiters.wake_one(wakes);
  }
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
    detail::Wakes wakes;
    std::lock_guard lock(state_->mu);
    --remaining_;
    --state_->reserved;
    if (!state_->receiver_alive) return;
    state_->push(std::move(value), wakes);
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
      detail::Wakes wakes;
      std::lock_guard lock(state_->mu);
      state_->reserved -= remaining_;
      if (remaining_ > 0) state_->slots_freed(remaining_, wakes);
      state_->drop_sender(wakes);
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
    detail::Wakes wakes;
    std::lock_guard lock(state_->mu);
    if (state_->closed)
      return std::unexpected(SendError<T>{ChannelError::closed(), std::move(value)});
    if (state_->free_slots() == 0)
      return std::unexpected(SendError<T>{ChannelError::full(), std::move(value)});
    state_->push(std::move(value), wakes);
    return {};
  }

  // Queues values from the front of `values` while there is room, without waiting, and
  // removes them from `values`. How many (0 when full or closed).
  size_t try_send_many(std::vector<T>& values) const {
    size_t queued = 0;
    {
      detail::Wakes wakes;
      std::lock_guard lock(state_->mu);
      if (state_->closed) return 0;
      queued = state_->push_from(values, 0, wakes);
    }
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(queued));
    return queued;
  }

  // Waits for room and queues `value`; Closed hands the value back. Cancelled while waiting,
  // it queues nothing.
  asio::awaitable<std::expected<void, SendError<T>>> send(T value) const {
    return send_impl(state_, std::move(value));
  }

  // Queues all of `values` in order, waiting for room as needed: in parts as slots free, the
  // receiver woken once per part; other senders' values may come between parts. Queued
  // values are removed from `values` however this ends: empty after success; on Closed, or
  // when cancelled while waiting, it holds the values not queued, in order. `values` must
  // outlive the wait.
  asio::awaitable<std::expected<void, ChannelError>> send_many(std::vector<T>& values) const {
    return send_many_impl(state_, values);
  }

  // send() for plain threads (never call it on a runtime worker: it blocks the thread).
  std::expected<void, SendError<T>> blocking_send(T value) const {
    detail::Wakes wakes;
    std::unique_lock lock(state_->mu);
    State* s = state_.get();
    detail::block_until(lock, s->sender_waiters, [s] { return s->closed || s->free_slots() > 0; });
    if (s->closed) return std::unexpected(SendError<T>{ChannelError::closed(), std::move(value)});
    s->push(std::move(value), wakes);
    return {};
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
      detail::Wakes wakes;
      std::lock_guard lock(state_->mu);
      state_->drop_sender(wakes);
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

  // Waits until a slot may be free (or the channel closed); see WakeRelay.
  static asio::awaitable<void> wait_for_slot(std::shared_ptr<State> s) {
    State* raw = s.get();
    detail::WakeRelay<T> relay{raw};
    co_await detail::wait_until(
        s, [raw] { return raw->closed || raw->free_slots() > 0; }, raw->sender_waiters);
    // A cancellation that came after the wake was posted could not fail the wait: end here
    // instead of taking the slot, and let the relay pass the wake on.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (throws && cancellation.cancelled() != asio::cancellation_type::none)
      throw std::system_error(asio::error::operation_aborted);
    relay.armed = false;
  }

  static asio::awaitable<std::expected<void, SendError<T>>> send_impl(std::shared_ptr<State> s,
                                                                      T value) {
    for (;;) {
      {
        detail::Wakes wakes;
        std::lock_guard lock(s->mu);
        if (s->closed)
          co_return std::unexpected(SendError<T>{ChannelError::closed(), std::move(value)});
        if (s->free_slots() > 0) {
          s->push(std::move(value), wakes);
          co_return std::expected<void, SendError<T>>();
        }
      }
      co_await wait_for_slot(s);
    }
  }

  static asio::awaitable<std::expected<void, ChannelError>> send_many_impl(
      std::shared_ptr<State> s, std::vector<T>& values) {
    struct EraseQueued {
      std::vector<T>& values;
      size_t count = 0;
      ~EraseQueued() {
        values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
      }
    } queued{values};
    for (;;) {
      {
        detail::Wakes wakes;
        std::lock_guard lock(s->mu);
        if (s->closed) co_return std::unexpected(ChannelError::closed());
        queued.count += s->push_from(values, queued.count, wakes);
        if (queued.count == values.size()) co_return std::expected<void, ChannelError>();
      }
      co_await wait_for_slot(s);
    }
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
      if (n <= 1) {
        co_await wait_for_slot(s);
      } else {
        State* raw = s.get();
        co_await detail::wait_until(
            s, [raw, n] { return raw->closed || raw->free_slots() >= n; }, raw->bulk_waiters);
      }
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
    detail::Wakes wakes;
    std::lock_guard lock(state_->mu);
    return state_->take(wakes);
  }

  // Appends up to `max` queued values to `out` in order, without waiting. How many: 0 when
  // empty, and also once closed and drained (is_closed() tells them apart).
  size_t try_recv_many(std::vector<T>& out, size_t max) {
    detail::Wakes wakes;
    std::lock_guard lock(state_->mu);
    return state_->take_many(out, max, wakes);
  }

  // Waits until a value is queued, then appends up to `max` (at least 1) like try_recv_many.
  // 0 once the channel is closed and drained. `out` must outlive the wait.
  asio::awaitable<size_t> recv_many(std::vector<T>& out, size_t max) {
    assert(max > 0);
    return recv_many_impl(state_, out, max);
  }

  // Completes once try_recv() would not report Empty; takes nothing (for select). A cancelled
  // wait returns instead of throwing: the caller re-checks.
  asio::awaitable<void> ready() const { return wait_for_value<detail::OnCancel::Return>(state_); }
  // Arms a select's wait for the same condition.
  detail::Armed arm(detail::SelectArms& arms) const {
    State* raw = state_.get();
    return arms.arm(state_, [raw] { return raw->closed || !raw->queue.empty(); }, raw->receiver_waiters);
  }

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
    detail::Wakes wakes;
    std::unique_lock lock(state_->mu);
    State* s = state_.get();
    if (!detail::block_until(
            lock, s->receiver_waiters, [s] { return s->closed || !s->queue.empty(); }, deadline))
      return std::unexpected(ChannelError::timeout());
    return s->take(wakes);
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
    std::optional<detail::RingQueue<T>> dropped;  // destroyed after the lock is released
    {
      detail::Wakes wakes;
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.emplace(std::move(state_->queue));
      state_->close(wakes);
    }
    state_.reset();
  }

  static asio::awaitable<std::optional<T>> recv_impl(std::shared_ptr<State> s) {
    for (;;) {
      {
        detail::Wakes wakes;
        std::lock_guard lock(s->mu);
        auto taken = s->take(wakes);
        if (taken) co_return std::move(*taken);
        if (taken.error().is_closed()) co_return std::nullopt;
      }
      co_await wait_for_value(s);
    }
  }

  static asio::awaitable<size_t> recv_many_impl(std::shared_ptr<State> s, std::vector<T>& out,
                                                size_t max) {
    for (;;) {
      {
        detail::Wakes wakes;
        std::lock_guard lock(s->mu);
        if (size_t taken = s->take_many(out, max, wakes)) co_return taken;
        if (s->closed) co_return 0;
      }
      co_await wait_for_value(s);
    }
  }

  template <detail::OnCancel kOnCancel = detail::OnCancel::Throw>
  static asio::awaitable<void> wait_for_value(const std::shared_ptr<State>& s) {
    State* raw = s.get();
    return detail::wait_until<kOnCancel>(
        s, [raw] { return raw->closed || !raw->queue.empty(); }, raw->receiver_waiters);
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
