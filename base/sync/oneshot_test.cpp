/*
 * Exercises the receive paths of a oneshot: timed, plain, non-blocking and blocking. The timed
 * tests use ManualTimers, so time moves only through advance() and the limits are exact. The
 * blocking tests need a second thread and real time.
 */
#include "base/sync/oneshot.hpp"

#include "base/async_testing.hpp"
#include "base/timers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace base {
namespace oneshot_test {

using namespace std::chrono_literals;
using async_test::is_ready;
using async_test::run_ready;
using async_test::run_to_end;
using async_test::run_until;
using async_test::start;

using Reply = std::expected<std::string, ChannelError>;

// Holds references only: the receiver and the timers must outlive the coroutine.
asio::awaitable<Reply> recv_within(OneshotReceiver<std::string>& rx, MonoDuration timeout,
                                   TimerSource& timers) {
  co_return co_await rx.recv_for(timeout, timers);
}

TEST(Oneshot, TimedReceiveEndsWithTimeoutWhenNothingArrivesInTime) {
  asio::io_context ctx;
  ManualTimers timers;
  auto [tx, rx] = oneshot<std::string>();
  auto reply = start(ctx, recv_within(rx, 5s, timers));
  run_ready(ctx);
  // The sleeper is the timer branch that recv_for() runs beside its wait for the value.
  EXPECT_EQ(timers.sleepers(), 1u);

  // One millisecond short of 5 s. The next advance makes now equal to the deadline, which already
  // counts as expired.
  timers.advance(4999ms);
  run_ready(ctx);
  EXPECT_FALSE(is_ready(reply));

  timers.advance(1ms);
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(reply); }));
  EXPECT_EQ(reply.get(), std::unexpected(ChannelError::timeout()));
  EXPECT_EQ(timers.sleepers(), 0u);
  EXPECT_FALSE(tx.is_closed()) << "the receiver is still there after a timeout";
}

TEST(Oneshot, TimedReceiveGetsTheValueOrClosedBeforeTheTimeout) {
  struct Case {
    const char* name;
    bool send;
  };
  for (const Case& c : {Case{"value", true}, Case{"sender dropped", false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    ManualTimers timers;
    auto [tx, rx] = oneshot<std::string>();
    auto reply = start(ctx, recv_within(rx, 5s, timers));
    run_ready(ctx);
    timers.advance(1s);
    if (c.send) {
      EXPECT_TRUE(tx.send("pong"));
    } else {
      // Destroyed at the end of this block, which marks the sender as gone and wakes the receiver.
      OneshotSender<std::string> gone = std::move(tx);
    }
    ASSERT_TRUE(run_until(ctx, [&] { return is_ready(reply); }));
    EXPECT_EQ(reply.get(), c.send ? Reply("pong") : std::unexpected(ChannelError::closed()));
    EXPECT_EQ(timers.sleepers(), 0u) << "the timer branch was cancelled";
  }
}

TEST(Oneshot, SenderDroppedWithoutSendingMeansClosed) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot<int>();
  // The receiver is a parameter and not a capture, because the temporary lambda is destroyed
  // before the coroutine resumes.
  auto reply =
      start(ctx, [](OneshotReceiver<int>& rx) -> asio::awaitable<std::expected<int, ChannelError>> {
        co_return co_await rx.recv();
      }(rx));
  run_ready(ctx);
  ASSERT_FALSE(is_ready(reply));
  { OneshotSender<int> gone = std::move(tx); }
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(reply); }));
  EXPECT_EQ(reply.get(), std::unexpected(ChannelError::closed()));
}

TEST(Oneshot, ValueIsTakenOnceAndSendingToAGoneReceiverHandsItBack) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.try_recv(), std::unexpected(ChannelError::empty()));
  EXPECT_TRUE(tx.send(7));
  // The first send moved the state out of tx, so this one is refused even though the receiver is
  // alive.
  EXPECT_TRUE(tx.send(8).error().is_closed()) << "a oneshot sends once";
  EXPECT_EQ(rx.try_recv(), 7);
  // Sending also ended the sender's side, so an emptied channel now reports Closed where it said
  // Empty before.
  EXPECT_EQ(rx.try_recv(), std::unexpected(ChannelError::closed()));

  auto [tx2, rx2] = oneshot<int>();
  { OneshotReceiver<int> gone = std::move(rx2); }
  EXPECT_TRUE(tx2.is_closed());
  auto sent = tx2.send(9);
  ASSERT_FALSE(sent);
  // The refused value travels back inside the error.
  EXPECT_EQ(sent.error().value, 9);
}

TEST(Oneshot, BlockingReceiveWaitsForAValueFromAnotherThread) {
  auto [tx, rx] = oneshot<int>();
  // A zero timeout gives up at once and takes nothing, so the receiver can be used again below.
  EXPECT_EQ(rx.blocking_recv_for(0ms), std::unexpected(ChannelError::timeout()));
  std::thread replier([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(5)); });
  // 20 s is only an upper limit; a value sent before this call is found without waiting.
  EXPECT_EQ(rx.blocking_recv_for(20s), 5);
  replier.join();

  auto [tx2, rx2] = oneshot<int>();
  std::thread dropper([tx = std::move(tx2)]() mutable { OneshotSender<int> gone = std::move(tx); });
  // Has no deadline, so only the dropped sender can end this wait.
  EXPECT_EQ(rx2.blocking_recv(), std::unexpected(ChannelError::closed()));
  dropper.join();
}

}  // namespace oneshot_test
}  // namespace base
