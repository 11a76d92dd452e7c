/*
 * Exercises the broadcast channel on a single thread: waking a waiting receiver, counting lag, and
 * closing. Except for the one waiting coroutine, the tests use try_recv(), so Empty, Lagged and
 * Closed show up directly.
 */
#include "base/sync/broadcast.hpp"

#include "base/async_testing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace broadcast_test {

using async_test::is_ready;
using async_test::run_ready;
using async_test::run_until;
using async_test::start;

using Got = std::expected<int, ChannelError>;

TEST(Broadcast, EveryReceiverGetsEveryValueAndAWaitingOneWakes) {
  asio::io_context ctx;
  auto [tx, rx] = broadcast<int>(4);
  auto waiting = start(ctx, [](BroadcastReceiver<int>& rx) -> asio::awaitable<Got> {
    co_return co_await rx.recv();
  }(rx));
  run_ready(ctx);
  ASSERT_FALSE(is_ready(waiting));

  // Nothing has been sent yet, so this receiver also starts at sequence 0 and gets the 1.
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(1), 2u);
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(waiting); }));
  EXPECT_EQ(waiting.get(), 1);
  EXPECT_EQ(late.try_recv(), 1);
  EXPECT_EQ(late.try_recv(), std::unexpected(ChannelError::empty()));
}

TEST(Broadcast, SlowReceiverGetsTheLagCountAndGoesOnAtTheOldestKeptValue) {
  auto [tx, rx] = broadcast<int>(3);
  auto fast = tx.subscribe();
  for (int i = 1; i <= 5; ++i) {
    tx.send(i);
    EXPECT_EQ(fast.try_recv(), i);
  }
  // Five sends into three places leave 3, 4, 5 with first_seq at 2. rx still stands at 0, so it
  // missed 2 - 0 = 2 values; this call only moves it to 2 and takes nothing.
  auto lag = rx.try_recv();
  ASSERT_EQ(lag, std::unexpected(ChannelError::lagged(2)));
  EXPECT_EQ(lag.error().message(), "receiver lagged behind by 2 values");
  std::vector<Got> rest;
  for (int i = 0; i < 4; ++i) rest.push_back(rx.try_recv());
  EXPECT_EQ(rest, (std::vector<Got>{3, 4, 5, std::unexpected(ChannelError::empty())}));
}

TEST(Broadcast, ReceiversTakeWhatIsLeftThenSeeClosedWhenEverySenderIsGone) {
  auto [tx, rx] = broadcast<int>(2);
  // The copy raises the sender count to 2. Moving a sender into a block leaves the count alone,
  // and the block's end lowers it, so rx sees Empty at 1 and Closed at 0.
  auto tx_copy = tx;
  tx.send(1);
  { BroadcastSender<int> gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::unexpected(ChannelError::empty()));
  { BroadcastSender<int> gone = std::move(tx_copy); }
  EXPECT_EQ(rx.try_recv(), std::unexpected(ChannelError::closed()));
}

}  // namespace broadcast_test
}  // namespace base
