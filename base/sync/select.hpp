#pragma once
// Waits for the first of a few sources and takes from it.
//
//   auto event = co_await base::select(base::recv_from(inbox), base::tick_of(interval),
//                                      base::on_shutdown(shutdown));
//   switch (event.index()) {
//     case 0: if (auto& cmd = std::get<0>(event)) handle(*cmd); else co_return; break;  // closed
//     case 1: on_tick(); break;
//     case 2: co_return;
//   }
//
// The result is a std::variant with one alternative per source, in order (select by index()).
// select tries the sources in turn, starting at a random one so that a busy source cannot
// starve the others. When none has anything, it waits until any becomes ready and tries again.
// Waiting takes nothing: a source that was not chosen keeps its value for the next select.
// Over the toolkit's own sources the wait is one waiter queued with each source, which the first
// wake resumes once. Over other sources the waits run as parallel branches on the caller's
// executor (asio's awaitable operator ||), so select must be awaited on a strand (tasks started
// with base::spawn are) or on an io_context run by one thread; the branches that lose are
// cancelled on every wake, their ready() returning instead of throwing. Either way select
// throws operation_aborted only when it was cancelled itself.
//
// Sources offered here:
//   recv_from(Receiver<T>&)       -> std::optional<T>  (nullopt: closed and drained)
//   recv_from(OneshotReceiver<T>&)-> std::expected<T, ChannelError>  (a value or Closed)
//   on_shutdown(ShutdownSignal)   -> std::monostate
//   on_notify(Notify)             -> std::monostate    (consumes the permit)
//   tick_of(Interval&)            -> MonoInstant       (the tick's scheduled time)
//   at_deadline(TimerSource&, t)  -> std::monostate    (once the time t is reached)
// Any type with `using Output = ...;`, `std::optional<Output> try_take();` (never waits) and
// `asio::awaitable<void> ready();` (completes when try_take may succeed, or when cancelled;
// it may throw then, at a cost) is a source too. When every source also has
// `detail::Armed arm(detail::SelectArms&)`, as the toolkit's own do, select waits on all of them
// with one waiter instead of a coroutine per source (see detail::SelectArms).

#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "base/interval.hpp"
#include "base/sync/notify.hpp"
#include "base/sync/oneshot.hpp"
#include "base/sync/shutdown.hpp"
#include "base/timers.hpp"

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <concepts>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace base {

template <typename T>
struct RecvSource {
  using Output = std::optional<T>;
  Receiver<T>* rx;

  // Built in place: a returned Output(std::nullopt) temporary makes g++ 12 warn of an
  // uninitialised value when T is small.
  std::optional<Output> try_take() {
    auto taken = rx->try_recv();
    std::optional<Output> out;
    if (taken)
      out.emplace(std::move(*taken));
    else if (taken.error().is_closed())
      out.emplace();
    return out;
  }
  asio::awaitable<void> ready() { return rx->ready(); }
  detail::Armed arm(detail::SelectArms& arms) { return rx->arm(arms); }
};

template <typename T>
RecvSource<T> recv_from(Receiver<T>& rx) {
  return RecvSource<T>{&rx};
}

template <typename T>
struct OneshotSource {
  using Output = std::expected<T, ChannelError>;
  OneshotReceiver<T>* rx;

  std::optional<Output> try_take() {
    auto taken = rx->try_recv();
    if (!taken && taken.error().is_empty()) return std::nullopt;
    return Output(std::move(taken));
  }
  asio::awaitable<void> ready() { return rx->ready(); }
  detail::Armed arm(detail::SelectArms& arms) { return rx->arm(arms); }
};

template <typename T>
OneshotSource<T> recv_from(OneshotReceiver<T>& rx) {
  return OneshotSource<T>{&rx};
}

struct ShutdownSource {
  using Output = std::monostate;
  ShutdownSignal signal;

  std::optional<Output> try_take() {
    if (signal.is_triggered()) return Output();
    return std::nullopt;
  }
  asio::awaitable<void> ready() { return signal.ready(); }
  detail::Armed arm(detail::SelectArms& arms) { return signal.arm(arms); }
};

inline ShutdownSource on_shutdown(ShutdownSignal signal) {
  return ShutdownSource{std::move(signal)};
}

struct NotifySource {
  using Output = std::monostate;
  Notify notify;

  std::optional<Output> try_take() {
    if (notify.try_notified()) return Output();
    return std::nullopt;
  }
  asio::awaitable<void> ready() { return notify.ready(); }
  detail::Armed arm(detail::SelectArms& arms) { return notify.arm(arms); }
};

inline NotifySource on_notify(Notify notify) { return NotifySource{std::move(notify)}; }

struct TickSource {
  using Output = MonoInstant;
  Interval* interval;

  std::optional<Output> try_take() { return interval->try_tick(); }
  asio::awaitable<void> ready() { return interval->ready(); }
  detail::Armed arm(detail::SelectArms& arms) { return interval->arm(arms); }
};

inline TickSource tick_of(Interval& interval) { return TickSource{&interval}; }

struct DeadlineSource {
  using Output = std::monostate;
  TimerSource* timers;
  MonoInstant deadline;

  std::optional<Output> try_take() {
    if (timers->now() >= deadline) return Output();
    return std::nullopt;
  }
  asio::awaitable<void> ready() { return timers->wake_at(deadline); }
  detail::Armed arm(detail::SelectArms& arms) { return timers->arm_wake_at(deadline, arms); }
};

inline DeadlineSource at_deadline(TimerSource& timers, MonoInstant deadline) {
  return DeadlineSource{&timers, deadline};
}

namespace detail {

// A uniformly chosen index below n (per-thread generator).
size_t random_index(size_t n);

template <typename Result, size_t I, typename Source>
bool take_into(std::optional<Result>& out, Source& source) {
  auto taken = source.try_take();
  if (!taken) return false;
  out.emplace(std::in_place_index<I>, std::move(*taken));
  return true;
}

template <typename Result, typename Tuple, size_t... I>
std::optional<Result> try_take_at(size_t index, Tuple& sources, std::index_sequence<I...>) {
  std::optional<Result> out;
  ((I == index && take_into<Result, I>(out, std::get<I>(sources))), ...);
  return out;
}

template <typename Source>
concept ArmableSource = requires(Source& source, SelectArms& arms) {
  { source.arm(arms) } -> std::same_as<Armed>;
};

// Arms the sources in order until one is ready or cannot be armed.
template <typename Tuple, size_t... I>
Armed arm_all(Tuple& sources, SelectArms& arms, std::index_sequence<I...>) {
  Armed armed = Armed::Waiting;
  ((armed == Armed::Waiting && (armed = std::get<I>(sources).arm(arms), true)), ...);
  return armed;
}

template <typename Tuple, size_t... I>
asio::awaitable<void> any_ready(Tuple& sources, std::index_sequence<I...>) {
  using namespace asio::experimental::awaitable_operators;
  if constexpr (sizeof...(I) == 1) {
    co_await std::get<0>(sources).ready();
  } else {
    co_await await_any_branch((... || std::get<I>(sources).ready()));
  }
}

}  // namespace detail

template <typename... Sources>
asio::awaitable<std::variant<typename Sources::Output...>> select(Sources... sources) {
  static_assert(sizeof...(Sources) > 0);
  using Result = std::variant<typename Sources::Output...>;
  constexpr size_t count = sizeof...(Sources);
  constexpr auto indices = std::index_sequence_for<Sources...>{};
  std::tuple<Sources...> all(std::move(sources)...);
  const size_t start = detail::random_index(count);
  [[maybe_unused]] bool armable = (detail::ArmableSource<Sources> && ...);
  for (;;) {
    for (size_t k = 0; k < count; ++k) {
      if (auto taken = detail::try_take_at<Result>((start + k) % count, all, indices))
        co_return std::move(*taken);
    }
    // The sources' waits return when cancelled; a cancelled select throws once nothing it
    // waits for is ready, as a wake that came before the cancellation is not lost.
    co_await detail::throw_if_cancelled();
    if constexpr ((detail::ArmableSource<Sources> && ...)) {
      if (armable) {
        detail::SelectArms arms;
        auto wait = detail::wait_armed(arms, [&all, indices](detail::SelectArms& a) {
          return detail::arm_all(all, a, indices);
        });
        if (co_await std::move(wait) == detail::Armed::Unsupported) armable = false;
        continue;
      }
    }
    co_await detail::any_ready(all, indices);
  }
}

}  // namespace base
