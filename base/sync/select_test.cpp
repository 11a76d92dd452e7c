/*
 * Runs select against channels, oneshots, timers, Notify and ShutdownSignal, and checks both which
 * branch wins and what the losing branches leave behind. Apart from the abort test, which uses a
 * real Runtime, each test owns an io_context and pumps it from the test body, so it decides when a
 * source becomes ready. Timed branches mostly sleep on ManualTimers, whose clock moves only when
 * the test advances it. Its sleeper count doubles as evidence that a select is waiting, or that a
 * cancelled wait was taken back.
 */
#include "base/sync/select.hpp"

#include "base/async_testing.hpp"
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace base {
namespace select_test {

using namespace std::chrono_literals;
using async_test::is_ready;
using async_test::run_ready;
using async_test::run_to_end;
using async_test::run_until;
using async_test::start;

TEST(Select, StartsFromARandomBranchSoNoReadySourceStarves) {
  asio::io_context ctx;
  // The capacity of 512 holds the 400 values sent to each side, so no try_send fails. Neither
  // receiver can run dry during the 400 picks either, even if they all fell on one side.
  auto [tx_a, rx_a] = channel<int>(512);
  auto [tx_b, rx_b] = channel<int>(512);
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(tx_a.try_send(i));
    ASSERT_TRUE(tx_b.try_send(i));
  }
  auto picks = run_to_end(
      ctx, [](Receiver<int>& a, Receiver<int>& b) -> asio::awaitable<std::array<int, 2>> {
        std::array<int, 2> picks{0, 0};
        for (int i = 0; i < 400; ++i) {
          auto got = co_await select(recv_from(a), recv_from(b));
          ++picks[got.index()];
        }
        co_return picks;
      }(rx_a, rx_b));
  // Both always ready: a fixed order would pick one branch 400 times.
  EXPECT_GT(picks[0], 100);
  // With an even choice the mean is 200 and the standard deviation 10 (the root of 400 * 0.5 *
  // 0.5), so chance alone practically never brings a count down to 100.
  EXPECT_GT(picks[1], 100);
  // 800 values went in and 400 picks were made, so 400 must remain. A losing branch that still
  // consumed its value would lower the sum.
  EXPECT_EQ(rx_a.len() + rx_b.len(), 400u) << "each pick took exactly one value";
}

TEST(Select, BranchNotChosenKeepsItsValue) {
  asio::io_context ctx;
  auto [tx, rx] = channel<int>(8);
  ShutdownSignal shutdown;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.try_send(i));
  // Triggered before the loop starts, so the shutdown branch is ready at every select and competes
  // with the queued values. The loop may take anything from none to all five before index 1 ends
  // it.
  shutdown.trigger();
  auto received = run_to_end(
      ctx, [](Receiver<int>& rx, ShutdownSignal shutdown) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
          auto event = co_await select(recv_from(rx), on_shutdown(shutdown));
          if (event.index() == 1) co_return got;
          // The dereference relies on the test body still holding the sender: the optional comes
          // back empty once the channel is closed.
          got.push_back(*std::get<0>(event));
        }
      }(rx, shutdown));
  EXPECT_EQ(received.size() + rx.len(), 5u);
  // Drains what the loop left. If it took 0 and 1, the rest is 2, 3, 4, and appending it must give
  // the original sequence.
  std::vector<int> rest;
  while (auto v = rx.try_recv()) rest.push_back(*v);
  received.insert(received.end(), rest.begin(), rest.end());
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4})) << "nothing lost, order kept";
}

TEST(Select, WaitsForTheFirstSourceToBecomeReady) {
  asio::io_context ctx;
  ManualTimers timers;
  Interval interval(timers, 250ms);
  auto [tx, rx] = channel<int>(8);
  auto loop =
      start(ctx,
            [](Receiver<int>& rx, Interval& interval,
               TimerSource& timers) -> asio::awaitable<std::vector<int>> {
              std::vector<int> events;  // value received, or -1 for a tick, or -2 at the deadline
              // Computed once, outside the loop, so each new select waits for the same instant.
              // Computed inside, every event would push the end out by another 400ms.
              const MonoInstant deadline = timers.now() + 400ms;
              for (;;) {
                auto event = co_await select(recv_from(rx), tick_of(interval),
                                             at_deadline(timers, deadline));
                // A closed channel would show up as -3 and break the final comparison.
                if (event.index() == 0) events.push_back(std::get<0>(event).value_or(-3));
                if (event.index() == 1) events.push_back(-1);
                if (event.index() == 2) co_return events;
              }
            }(rx, interval, timers));
  run_ready(ctx);
  ASSERT_FALSE(is_ready(loop));

  // Sending from another thread makes the wake cross into the context. The lambda captures a copy
  // of the sender because the channel would close with its last sender, and the receive branch
  // would then be ready on every turn.
  std::thread sender([tx = tx] { EXPECT_TRUE(tx.try_send(7)); });  // the test keeps a sender
  sender.join();
  // An empty channel alone would not show that the loop has come round again. The two sleepers,
  // interval and deadline, must be back as well before time is advanced.
  ASSERT_TRUE(run_until(ctx, [&] { return rx.len() == 0 && timers.sleepers() == 2; }));
  // Time is now 250ms: the tick is due and the 400ms deadline is not.
  timers.advance(250ms);
  run_ready(ctx);
  EXPECT_EQ(timers.sleepers(), 2u) << "the losing timer wait was cancelled, not left behind";
  // 250 + 150 reaches the deadline at 400ms, while the next tick is not due before 500ms, so only
  // index 2 can win.
  timers.advance(150ms);
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(loop); }));
  EXPECT_EQ(loop.get(), (std::vector<int>{7, -1}));
}

TEST(Select, ClosedChannelIsReportedAsNothing) {
  asio::io_context ctx;
  auto [tx, rx] = channel<int>(1);
  { Sender<int> gone = std::move(tx); }
  // The sender was moved into the inner scope and died there, which closed the channel. Nothing
  // else holds the new Notify, so index 0 is the only branch that can become ready.
  auto event = run_to_end(
      ctx,
      [](Receiver<int>& rx) -> asio::awaitable<std::variant<std::optional<int>, std::monostate>> {
        co_return co_await select(recv_from(rx), on_notify(Notify()));
      }(rx));
  ASSERT_EQ(event.index(), 0u);
  EXPECT_EQ(std::get<0>(event), std::nullopt);
}

TEST(Select, AbortedTaskWaitingInSelectEnds) {
  Runtime rt(4);
  rt.start();
  auto [tx, rx] = channel<int>(1);
  auto [reply_tx, reply_rx] = oneshot<int>();
  // Both receivers are moved into the coroutine's frame, so their senders report closed only once
  // that frame has let go of them.
  TaskHandle task = rt.spawn(
      [](Receiver<int> rx, OneshotReceiver<int> reply,
         ShutdownSignal shutdown) -> asio::awaitable<void> {
        // The loop ignores the results and has no exit, so only an exception thrown out of select
        // ends the task. A select that returned normally on cancellation would simply be entered
        // again.
        for (;;) co_await select(recv_from(rx), recv_from(reply), on_shutdown(shutdown));
      }(std::move(rx), std::move(reply_rx), rt.shutdown_signal()),
      "selector");
  EXPECT_FALSE(task.wait_for(0ms));
  task.abort();
  // The 20 seconds are an upper bound for a slow machine, not a delay: wait_for returns as soon as
  // the task has ended.
  ASSERT_EQ(task.wait_for(20s), TaskEnd::Aborted);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(reply_tx.is_closed());
}

// The branches that lose a select are cancelled on every wake: each source's wait then returns
// instead of unwinding an exception, and select itself still throws when it is cancelled.
TEST(Select, CancelledSourceWaitsReturnWithoutThrowing) {
  asio::io_context ctx;
  ManualTimers manual;
  Interval interval(manual, 1h);
  auto [tx, rx] = channel<int>(1);
  auto [reply_tx, reply_rx] = oneshot<int>();
  Notify notify;
  ShutdownSignal shutdown;
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> wait;
  };
  // Each entry builds its awaitable only when called, so a wait starts in its own round of the
  // loop and not while the table is filled.
  const std::vector<Case> cases = {
      {"channel", [&] { return rx.ready(); }},
      {"oneshot", [&] { return reply_rx.ready(); }},
      {"notify", [&] { return notify.ready(); }},
      {"shutdown", [&] { return shutdown.ready(); }},
      {"interval", [&] { return interval.ready(); }},
      {"manual deadline", [&] { return manual.wake_at(manual.now() + 1h); }},
      {"steady deadline", [&] { return steady_timers().wake_at(steady_timers().now() + 1h); }},
  };
  for (const auto& c : cases) {
    // New for each case, so neither a result nor a cancellation carries over from the source
    // before.
    asio::cancellation_signal cancel;
    bool ended = false;
    std::exception_ptr thrown;
    asio::co_spawn(ctx, c.wait(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     ended = true;
                     thrown = e;
                   }));
    // Brings the coroutine to its wait first, so the emit below reaches a suspended operation.
    run_ready(ctx);
    ASSERT_FALSE(ended) << c.name << " waits while nothing is there";
    // A coroutine started by co_spawn reacts only to terminal cancellation by default; a weaker
    // type would be filtered out.
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until(ctx, [&] { return ended; })) << c.name;
    EXPECT_FALSE(thrown) << c.name << " returns when cancelled";
  }
  // The interval case and the manual deadline case both slept on this source.
  EXPECT_EQ(manual.sleepers(), 0u) << "the cancelled timer waits left nothing behind";

  asio::cancellation_signal cancel;
  bool ended = false;
  std::exception_ptr thrown;
  auto waiting = [](Receiver<int>& rx, Interval& interval, Notify notify) -> asio::awaitable<void> {
    (void)co_await select(recv_from(rx), tick_of(interval), on_notify(notify));
  };
  auto on_end = [&](std::exception_ptr e) {
    ended = true;
    thrown = e;
  };
  asio::co_spawn(ctx, waiting(rx, interval, notify), asio::bind_cancellation_slot(cancel.slot(), on_end));
  run_ready(ctx);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(ctx, [&] { return ended; }));
  ASSERT_TRUE(thrown) << "a cancelled select throws";
  // Only a system_error is caught, so an exception of another type escapes the test body and fails
  // it.
  try {
    std::rethrow_exception(thrown);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

// A select over the toolkit's own sources waits with one waiter: a wake runs a handler or two,
// however many sources it waits on, where racing a coroutine per source ran several for each.
TEST(Select, WakeOverManySourcesRunsOneWaitersHandlers) {
  asio::io_context ctx;
  ManualTimers manual;
  Interval interval(manual, 1h);
  auto [tx, rx] = channel<int>(4);
  auto [reply_tx, reply_rx] = oneshot<int>();
  Notify notify;
  ShutdownSignal shutdown;
  // The value received, or -1 when another source was picked.
  auto picked = start(ctx, [](Receiver<int>& rx, OneshotReceiver<int>& reply, Interval& interval, Notify notify,
                              ShutdownSignal shutdown, TimerSource& timers) -> asio::awaitable<int> {
    auto event = co_await select(recv_from(rx), recv_from(reply), tick_of(interval), on_notify(notify),
                                 on_shutdown(shutdown), at_deadline(timers, timers.now() + 1h));
    co_return event.index() == 0 ? std::get<0>(event).value_or(-2) : -1;
  }(rx, reply_rx, interval, notify, shutdown, manual));
  run_ready(ctx);
  ASSERT_FALSE(is_ready(picked));
  // The other four sources wait without a timer, so they add nothing to this count.
  EXPECT_EQ(manual.sleepers(), 2u) << "the interval and the deadline wait";

  ASSERT_TRUE(tx.try_send(5));
  // Polled directly because poll() returns the number of handlers it ran. restart() clears a
  // stopped state, in which poll() would return 0 without running anything.
  ctx.restart();
  const size_t handlers = ctx.poll();
  ASSERT_TRUE(is_ready(picked));
  EXPECT_EQ(picked.get(), 5);
  EXPECT_LE(handlers, 2u) << "handlers run for one wake of six sources";
  EXPECT_EQ(manual.sleepers(), 0u) << "the other sources' waits were taken back";
}

// A deadline on real time that loses is cancelled with the wait: nothing is left pending.
TEST(Select, LosingRealTimeDeadlineLeavesNoTimerBehind) {
  asio::io_context ctx;
  auto [tx, rx] = channel<int>(1);
  auto picked = start(ctx, [](Receiver<int>& rx) -> asio::awaitable<size_t> {
    auto event = co_await select(recv_from(rx), at_deadline(steady_timers(), steady_timers().now() + 1h));
    co_return event.index();
  }(rx));
  run_ready(ctx);
  ASSERT_FALSE(is_ready(picked));
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(picked); }));
  EXPECT_EQ(picked.get(), 0u);
  // A pending asio timer counts as outstanding work. After restart(), poll() marks the context
  // stopped again only when no work is left, so a forgotten timer would keep stopped() false.
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(ctx.stopped()) << "an hour's timer still holds the context";
}

// A timer source of its own, which only sleeps, cannot be armed: select races its branches
// then, and still wakes when the time comes and when a value comes.
class SleepOnlyTimers final : public TimerSource {
 public:
  MonoInstant now() const override { return inner.now(); }
  // Forwards to the same clock that now() reads, so deadlines computed from now() are reached when
  // the inner clock is advanced.
  asio::awaitable<void> sleep_until(MonoInstant deadline) override { return inner.sleep_until(deadline); }
  // Public so that the test can advance the clock and count sleepers behind the wrapper.
  ManualTimers inner;
};

TEST(Select, TimerSourceThatOnlySleepsStillWakesTheSelect) {
  asio::io_context ctx;
  SleepOnlyTimers timers;
  Interval interval(timers, 250ms);
  auto [tx, rx] = channel<int>(4);
  auto loop = start(ctx, [](Receiver<int>& rx, Interval& interval) -> asio::awaitable<std::vector<int>> {
    std::vector<int> events;  // values, and -1 for a tick
    while (events.size() < 3) {
      auto event = co_await select(recv_from(rx), tick_of(interval));
      events.push_back(event.index() == 0 ? std::get<0>(event).value_or(-3) : -1);
    }
    co_return events;
  }(rx, interval));
  run_ready(ctx);
  ASSERT_TRUE(tx.try_send(7));
  // The value is gone and the interval is asleep again, so the loop is back in select before time
  // moves.
  ASSERT_TRUE(run_until(ctx, [&] { return rx.len() == 0 && timers.inner.sleepers() == 1; }));
  timers.inner.advance(250ms);
  // The tick has to be taken before 8 is sent. With both ready together either branch could win,
  // and the result might be 7, 8, -1.
  ASSERT_TRUE(run_until(ctx, [&] { return timers.inner.sleepers() == 1; }));
  ASSERT_TRUE(tx.try_send(8));
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(loop); }));
  EXPECT_EQ(loop.get(), (std::vector<int>{7, -1, 8}));
}

}  // namespace select_test
}  // namespace base
