/*
 * Checks the permit rules by starting waits on an io_context and running it by hand on one thread.
 * run_ready() lets a wait get as far as it can, so a wait that is still pending afterwards found
 * no permit.
 */
#include "base/sync/notify.hpp"

#include "base/async_testing.hpp"

#include <gtest/gtest.h>

namespace base {
namespace notify_test {

using async_test::is_ready;
using async_test::run_ready;
using async_test::run_until;
using async_test::start;

// Takes a copy, which shares the state with the test's Notify.
asio::awaitable<void> wait_notified(Notify notify) { co_await notify.notified(); }

TEST(Notify, PermitStoredWithoutWaiterIsConsumedByTheNextWaitOnly) {
  asio::io_context ctx;
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // collapses into the one stored permit

  auto first = start(ctx, wait_notified(notify));
  run_ready(ctx);
  EXPECT_TRUE(is_ready(first)) << "the stored permit lets the first wait through at once";

  auto second = start(ctx, wait_notified(notify));
  run_ready(ctx);
  EXPECT_FALSE(is_ready(second)) << "only one permit is stored";

  notify.notify_one();
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(second); }));
  EXPECT_FALSE(notify.try_notified()) << "the waiter consumed the permit";
}

TEST(Notify, EachNotificationLetsOneOfSeveralWaitersThrough) {
  asio::io_context ctx;
  Notify notify;
  auto a = start(ctx, wait_notified(notify));
  auto b = start(ctx, wait_notified(notify));
  // Puts both waits to sleep first, so the next call finds two waiters.
  run_ready(ctx);

  notify.notify_one();
  run_ready(ctx);
  // Both are woken, but the exchange yields true once: the sum is 1 + 0 or 0 + 1, in either order.
  EXPECT_EQ(is_ready(a) + is_ready(b), 1);

  notify.notify_one();
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(a) && is_ready(b); }));
}

}  // namespace notify_test
}  // namespace base
