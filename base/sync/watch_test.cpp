/*
 * Parks coroutines in changed(), sends from the test body, then runs the io_context until the
 * started waits are ready. The receivers live in the test body and are passed by reference, so
 * they outlive the waits and their last-seen versions can be checked afterwards. One test covers
 * skipped values, the other the end of the stream.
 */
#include "base/sync/watch.hpp"

#include "base/async_testing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace watch_test {

using async_test::is_ready;
using async_test::run_ready;
using async_test::run_until;
using async_test::start;

asio::awaitable<std::expected<void, ChannelError>> changed(WatchReceiver<int>& rx) {
  co_return co_await rx.changed();
}

TEST(Watch, ReceiversWakeOnChangeAndSeeOnlyTheLatestValue) {
  asio::io_context ctx;
  auto [tx, rx] = watch<int>(0);
  auto other = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 0);

  auto first = start(ctx, changed(rx));
  auto second = start(ctx, changed(other));
  // Both waits must be parked before the sends; otherwise changed() would find a newer version at
  // its first check and no wake-up would be exercised.
  run_ready(ctx);
  ASSERT_FALSE(is_ready(first));

  tx.send(1);
  tx.send(2);
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(first) && is_ready(second); }));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(rx.borrow(), 2) << "the value sent in between is skipped";
  EXPECT_FALSE(rx.has_changed()) << "changed() marked the latest value seen";

  tx.send(3);
  EXPECT_TRUE(other.has_changed());
  // Marks version 3 seen for this receiver alone, as last-seen versions are kept per receiver.
  EXPECT_EQ(other.borrow_and_update(), 3);
  EXPECT_FALSE(other.has_changed());
}

TEST(Watch, ChangedReportsClosedOnceTheSenderIsGoneAndNothingNewIsLeft) {
  asio::io_context ctx;
  auto [tx, rx] = watch<std::string>("a");
  auto waiting = start(
      ctx,
      [](WatchReceiver<std::string>& rx) -> asio::awaitable<std::expected<void, ChannelError>> {
        co_return co_await rx.changed();
      }(rx));
  run_ready(ctx);
  ASSERT_FALSE(is_ready(waiting));
  // Sent before the sender goes: changed() compares versions before it looks at sender_alive.
  tx.send("b");
  { WatchSender<std::string> gone = std::move(tx); }
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(waiting); }));
  EXPECT_TRUE(waiting.get()) << "the last value is delivered before the end";
  EXPECT_EQ(rx.borrow(), "b");

  auto after = start(
      ctx,
      [](WatchReceiver<std::string>& rx) -> asio::awaitable<std::expected<void, ChannelError>> {
        co_return co_await rx.changed();
      }(rx));
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(after); }));
  EXPECT_EQ(after.get(), std::unexpected(ChannelError::closed()));
}

}  // namespace watch_test
}  // namespace base
