#pragma once
// A one-shot reply channel: one value sent once, received once.
//
//   auto [reply_tx, reply_rx] = base::oneshot<PathAnswer>();
//   inbox.try_send(Query{..., std::move(reply_tx)});
//   auto answer = co_await reply_rx.recv_for(5s);  // value, Closed or Timeout
//
// Dropping the sender without sending makes the receiver see Closed; sending after the
// receiver is gone hands the value back.

#include "base/sync/channel_error.hpp"
#include "base/clock.hpp"
#include "base/timers.hpp"
#include "base/sync/wait_list.hpp"

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {

template <typename T>
struct OneshotState : SyncState {
  // mu held: the value, Closed when the sender is gone without one, else Empty.
  std::expected<T, ChannelError> take() {
    if (value) {
      T out = std::move(*value);
      value.reset();
      return out;
    }
    if (!sender_alive) return std::unexpected(ChannelError::closed());
    return std::unexpected(ChannelError::empty());
  }
  bool ready() const { return value.has_value() || !sender_alive; }

  // Guarded by mu:
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList waiters;
};

}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers `value`; Closed (value handed back) when the receiver is gone or it was sent before.
  std::expected<void, SendError<T>> send(T value) {
    if (!state_) return std::unexpected(SendError<T>{ChannelError::closed(), std::move(value)});
    auto state = std::move(state_);
    detail::Wakes wakes;
    std::lock_guard lock(state->mu);
    state->sender_alive = false;
    if (!state->receiver_alive)
      return std::unexpected(SendError<T>{ChannelError::closed(), std::move(value)});
    state->value.emplace(std::move(value));
    state->waiters.wake_all(wakes);
    return {};
  }

  // True once the receiver is gone (the reply is no longer wanted) or the value was sent.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    detail::Wakes wakes;
    std::lock_guard lock(state_->mu);
    state_->sender_alive = false;
    state_->waiters.wake_all(wakes);
    // state_ is released after the lock and the wakes go out of scope.
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  using State = detail::OneshotState<T>;

  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // Waits for the value; Closed when the sender was dropped without sending (or it was taken).
  asio::awaitable<std::expected<T, ChannelError>> recv() { return recv_impl(state_); }

  // recv() that gives up with Timeout after `timeout` of `timers` time. Uses a select
  // internally, so the awaiting coroutine must run on a strand (base::spawn tasks do) or on an
  // io_context run by one thread.
  asio::awaitable<std::expected<T, ChannelError>> recv_for(MonoDuration timeout,
                                                           TimerSource& timers = steady_timers()) {
    return recv_for_impl(state_, timeout, timers);
  }

  // The value without waiting: Empty, or Closed.
  std::expected<T, ChannelError> try_recv() {
    std::lock_guard lock(state_->mu);
    return state_->take();
  }

  // recv() for plain threads.
  std::expected<T, ChannelError> blocking_recv() {
    std::unique_lock lock(state_->mu);
    State* s = state_.get();
    detail::block_until(lock, s->waiters, [s] { return s->ready(); });
    return s->take();
  }

  // blocking_recv() giving up with Timeout after `timeout` of real time.
  std::expected<T, ChannelError> blocking_recv_for(MonoDuration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(state_->mu);
    State* s = state_.get();
    if (!detail::block_until(
            lock, s->waiters, [s] { return s->ready(); }, deadline))
      return std::unexpected(ChannelError::timeout());
    return s->take();
  }

  // Completes once try_recv() would not report Empty; takes nothing (for select). A cancelled
  // wait returns instead of throwing: the caller re-checks.
  asio::awaitable<void> ready() const { return ready_impl<detail::OnCancel::Return>(state_); }
  // Arms a select's wait for the same condition.
  detail::Armed arm(detail::SelectArms& arms) const {
    State* raw = state_.get();
    return arms.arm(state_, [raw] { return raw->ready(); }, raw->waiters);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  template <detail::OnCancel kOnCancel = detail::OnCancel::Throw>
  static asio::awaitable<void> ready_impl(const std::shared_ptr<State>& s) {
    State* raw = s.get();
    return detail::wait_until<kOnCancel>(
        s, [raw] { return raw->ready(); }, raw->waiters);
  }

  static asio::awaitable<std::expected<T, ChannelError>> recv_impl(std::shared_ptr<State> s) {
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        auto taken = s->take();
        if (taken || !taken.error().is_empty()) co_return taken;
      }
      co_await ready_impl(s);
    }
  }

  static asio::awaitable<std::expected<T, ChannelError>> recv_for_impl(std::shared_ptr<State> s,
                                                                       MonoDuration timeout,
                                                                       TimerSource& timers) {
    using namespace asio::experimental::awaitable_operators;
    const MonoInstant deadline = timers.now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        auto taken = s->take();
        if (taken || !taken.error().is_empty()) co_return taken;
      }
      if (timers.now() >= deadline) co_return std::unexpected(ChannelError::timeout());
      // The branch that loses returns quietly; a cancelled receive throws once there is
      // nothing to take, so that a value or a close that came first is still reported.
      co_await detail::throw_if_cancelled();
      auto either = ready_impl<detail::OnCancel::Return>(s) || timers.wake_at(deadline);
      co_await std::move(either);
    }
  }

  std::shared_ptr<State> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace base
