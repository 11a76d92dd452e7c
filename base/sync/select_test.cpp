#include "base/sync/select.hpp"

#include "base/async_testing.hpp"
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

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
  EXPECT_GT(picks[1], 100);
  EXPECT_EQ(rx_a.len() + rx_b.len(), 400u) << "each pick took exactly one value";
}

TEST(Select, BranchNotChosenKeepsItsValue) {
  asio::io_context ctx;
  auto [tx, rx] = channel<int>(8);
  ShutdownSignal shutdown;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.try_send(i));
  shutdown.trigger();
  auto received = run_to_end(
      ctx, [](Receiver<int>& rx, ShutdownSignal shutdown) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
          auto event = co_await select(recv_from(rx), on_shutdown(shutdown));
          if (event.index() == 1) co_return got;
          got.push_back(*std::get<0>(event));
        }
      }(rx, shutdown));
  EXPECT_EQ(received.size() + rx.len(), 5u);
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
              const MonoInstant deadline = timers.now() + 400ms;
              for (;;) {
                auto event = co_await select(recv_from(rx), tick_of(interval),
                                             at_deadline(timers, deadline));
                if (event.index() == 0) events.push_back(std::get<0>(event).value_or(-3));
                if (event.index() == 1) events.push_back(-1);
                if (event.index() == 2) co_return events;
              }
            }(rx, interval, timers));
  run_ready(ctx);
  ASSERT_FALSE(is_ready(loop));

  std::thread sender([tx = tx] { EXPECT_TRUE(tx.try_send(7)); });  // the test keeps a sender
  sender.join();
  ASSERT_TRUE(run_until(ctx, [&] { return rx.len() == 0 && timers.sleepers() == 2; }));
  timers.advance(250ms);
  run_ready(ctx);
  EXPECT_EQ(timers.sleepers(), 2u) << "the losing timer wait was cancelled, not left behind";
  timers.advance(150ms);
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(loop); }));
  EXPECT_EQ(loop.get(), (std::vector<int>{7, -1}));
}

TEST(Select, ClosedChannelIsReportedAsNothing) {
  asio::io_context ctx;
  auto [tx, rx] = channel<int>(1);
  { Sender<int> gone = std::move(tx); }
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
  TaskHandle task = rt.spawn(
      [](Receiver<int> rx, OneshotReceiver<int> reply,
         ShutdownSignal shutdown) -> asio::awaitable<void> {
        for (;;) co_await select(recv_from(rx), recv_from(reply), on_shutdown(shutdown));
      }(std::move(rx), std::move(reply_rx), rt.shutdown_signal()),
      "selector");
  EXPECT_FALSE(task.wait_for(0ms));
  task.abort();
  ASSERT_EQ(task.wait_for(20s), TaskEnd::Aborted);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(reply_tx.is_closed());
}

}  // namespace select_test
}  // namespace base
