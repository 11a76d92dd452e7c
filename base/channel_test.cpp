/*
 * Checks the channel's closing, capacity and wake-up rules through its Sender, WeakSender, Permit
 * and Receiver handles, which share one counted state. Where a sender or receiver must go away at
 * a chosen point, the test moves it into a local in its own small scope, so the release runs at
 * that closing brace and not at the end of the test. Waiting is tested by starting a coroutine on
 * an io_context, running it until it can go no further, changing the channel from outside, and
 * running the context again. The last tests bring in real threads and the Runtime.
 */
#include "base/channel.hpp"

#include "base/async_testing.hpp"
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace channel_test {

using namespace std::chrono_literals;
using async_test::is_ready;
using async_test::run_ready;
using async_test::run_to_end;
using async_test::run_until;
using async_test::start;

// Returns only once the channel is closed and empty, so a sender left alive would keep it waiting.
// The receiver is taken by reference and must outlive the coroutine.
asio::awaitable<std::vector<int>> drain(Receiver<int>& rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

TEST(Channel, ReceiverDrainsQueuedValuesThenSeesClosedWhenLastSenderDrops) {
  asio::io_context ctx;
  auto [tx, rx] = channel<int>(4);
  auto tx_copy = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx_copy.try_send(2));
  { Sender<int> gone = std::move(tx); }
  // The count went from 1 to 2 with the copy and is back to 1: moving tx into the scoped local
  // left it unchanged, and the local's destructor took one off.
  EXPECT_FALSE(rx.is_closed()) << "a copy of the sender is still alive";
  ASSERT_TRUE(tx_copy.try_send(3));
  { Sender<int> gone = std::move(tx_copy); }
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.len(), 3u);

  EXPECT_EQ(run_to_end(ctx, drain(rx)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rx.try_recv().error(), ChannelError::closed());
}

TEST(Channel, WeakSenderSendsWhileOpenButDoesNotKeepTheChannelOpen) {
  auto [tx, rx] = channel<int>(4);
  WeakSender<int> weak = rx.weak_sender();
  {
    // Locking raises the count from 1 to 2, so dropping tx leaves 1 and the channel closes only
    // when this scope ends.
    auto locked = weak.lock();
    ASSERT_TRUE(locked);
    ASSERT_TRUE(locked->try_send(1));
    { Sender<int> gone = std::move(tx); }
    EXPECT_FALSE(rx.is_closed()) << "a locked weak sender counts while it lives";
  }
  EXPECT_TRUE(rx.is_closed());
  // The receiver still holds the shared state, so the weak pointer itself can be locked; it is the
  // closed flag that makes this nullopt.
  EXPECT_FALSE(weak.lock());
  EXPECT_EQ(rx.try_recv().value(), 1);
}

TEST(Channel, TrySendTellsFullFromClosedAndHandsTheValueBack) {
  auto [tx, rx] = channel<std::string>(2);
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(tx.try_send("b"));

  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().value, "c");
  EXPECT_EQ(full.error().message(), "channel full");
  // Taking "a" frees one of the two slots, which is why sending "c" again now succeeds.
  EXPECT_EQ(rx.try_recv(), "a");
  EXPECT_TRUE(tx.try_send("c"));

  { Receiver<std::string> gone = std::move(rx); }
  auto closed = tx.try_send("d");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(closed.error().value, "d");
  EXPECT_EQ(closed.error().message(), "channel closed");
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.len(), 0u) << "queued values are dropped with the receiver";
  // Does not block: the condition it waits for already holds on a closed channel.
  EXPECT_TRUE(tx.blocking_send("e").error().is_closed());
  EXPECT_TRUE(tx.try_reserve(1).error().is_closed());
}

TEST(Channel, ReserveIsAllOrNoneAndUnusedSlotsComeBack) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(0));

  EXPECT_TRUE(tx.try_reserve(4).error().is_full()) << "only three slots are free";
  {
    auto permit = tx.try_reserve(3);  // the failed reserve took nothing
    ASSERT_TRUE(permit);
    EXPECT_EQ(permit->remaining(), 3u);
    // Capacity 4, less one queued value and three reserved slots, leaves no free slot.
    EXPECT_TRUE(tx.try_send(9).error().is_full()) << "reserved slots are not free";
    permit->send(1);
    permit->send(2);
    EXPECT_EQ(permit->remaining(), 1u);
  }
  // The queue holds 0, 1 and 2; this value takes the fourth place, so the next send finds the
  // channel full.
  ASSERT_TRUE(tx.try_send(3)) << "the unused slot came back when the permit was dropped";
  EXPECT_TRUE(tx.try_send(4).error().is_full());
  EXPECT_TRUE(tx.try_reserve(5).error().is_full());

  std::vector<int> got;
  while (auto v = rx.try_recv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Channel, PermitKeepsTheChannelOpenUntilItIsDropped) {
  auto [tx, rx] = channel<int>(2);
  auto permit = tx.try_reserve(1);
  ASSERT_TRUE(permit);
  { Sender<int> gone = std::move(tx); }
  // Empty and not Closed, because the live permit still counts as a sender.
  EXPECT_EQ(rx.try_recv().error(), ChannelError::empty());
  permit->send(7);
  { auto gone = std::move(*permit); }
  // The permit had no slots left, so dropping it only ended its count. The value it queued is
  // handed out before Closed is reported.
  EXPECT_EQ(rx.try_recv(), 7);
  EXPECT_EQ(rx.try_recv().error(), ChannelError::closed());
}

TEST(Channel, ReceiverReservesASlotForAnAnswerFromElsewhere) {
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  auto slot = rx.try_reserve(1);
  ASSERT_TRUE(slot);
  EXPECT_TRUE(rx.try_reserve(1).error().is_full()) << "one slot queued, one reserved";

  // The answer comes from another thread after the last sender has gone.
  { Sender<int> gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed()) << "the reserved slot still counts as a sender";
  // The permit lives in the thread's closure, so it goes away with the thread and takes the count
  // to zero. The lambda is mutable because send() changes the permit.
  std::thread answer([permit = std::move(*slot)]() mutable { permit.send(2); });
  answer.join();
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), ChannelError::closed());
  EXPECT_TRUE(rx.try_reserve(1).error().is_closed());
}

TEST(Channel, WaitingReserveResumesOnlyWhenAllSlotsAreFree) {
  asio::io_context ctx;
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  // The sender is passed as a parameter, which the coroutine frame keeps. A capture would live in
  // the temporary lambda, gone before the coroutine resumes.
  auto reserved = start(ctx, [](Sender<int> tx) -> asio::awaitable<size_t> {
    auto permit = co_await tx.reserve(2);
    if (!permit) co_return 0;
    permit->send(3);
    permit->send(4);
    co_return 2;
  }(tx));
  run_ready(ctx);
  ASSERT_FALSE(is_ready(reserved));

  EXPECT_EQ(rx.try_recv(), 1);
  run_ready(ctx);
  EXPECT_FALSE(is_ready(reserved)) << "one free slot is not enough";

  EXPECT_EQ(rx.try_recv(), 2);
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(reserved); }));
  EXPECT_EQ(reserved.get(), 2u);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), 4);
}

TEST(Channel, WaitingSenderResumesWhenRoomFreesAndGetsClosedWhenReceiverDrops) {
  asio::io_context ctx;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto send = [](Sender<int> tx, int v) -> asio::awaitable<bool> {
    co_return (co_await tx.send(v)).has_value();
  };

  auto second = start(ctx, send(tx, 2));
  run_ready(ctx);
  ASSERT_FALSE(is_ready(second));
  EXPECT_EQ(rx.try_recv(), 1);
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(second); }));
  EXPECT_TRUE(second.get());

  // The value 2 now fills the only slot, so this send has to wait as well.
  auto third = start(ctx, send(tx, 3));
  run_ready(ctx);
  ASSERT_FALSE(is_ready(third));
  { Receiver<int> gone = std::move(rx); }
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(third); }));
  EXPECT_FALSE(third.get());
}

TEST(Channel, ReceiverAwaitingAnEmptyChannelWakesOnSendFromAnotherThread) {
  asio::io_context ctx;
  auto [tx, rx] = channel<int>(4);
  const auto test_thread = std::this_thread::get_id();
  auto received = start(ctx, [](Receiver<int>& rx, std::thread::id home) -> asio::awaitable<int> {
    auto first = co_await rx.recv();
    // Resumed through the receiver's executor, not inline on the sending thread.
    if (std::this_thread::get_id() != home) co_return -1;
    auto second = co_await rx.recv();  // the last sender goes away meanwhile
    // Gives 42 only if the first value arrived and the second recv() saw the end: a missing first
    // value would give -2, an unexpected second one 1042.
    co_return first.value_or(-2) + (second ? 1000 : 0);
  }(rx, test_thread));
  run_ready(ctx);
  ASSERT_FALSE(is_ready(received)) << "the receiver waits in recv()";

  std::thread producer([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.try_send(42));
    Sender<int> gone = std::move(tx);
  });
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(received); }));
  producer.join();
  EXPECT_EQ(received.get(), 42);
}

TEST(Channel, BlockingTimedReceiveTakesWhatAnotherThreadSendsThenSeesClosed) {
  auto [tx, rx] = channel<int>(4);
  // The channel is open and empty, so a zero timeout expires with nothing to take.
  EXPECT_EQ(rx.blocking_recv_for(0ms), std::unexpected(ChannelError::timeout()));
  std::thread producer([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.try_send(42));
    Sender<int> gone = std::move(tx);
  });
  // The long timeout is only an upper bound; the call returns as soon as the value is there,
  // whether it was sent before or during the wait.
  EXPECT_EQ(rx.blocking_recv_for(20s), 42);
  EXPECT_EQ(rx.blocking_recv_for(20s), std::unexpected(ChannelError::closed()));
  producer.join();
}

TEST(Channel, ManyProducersOnManyThreadsDeliverEveryItemExactlyOnce) {
  constexpr int kTaskProducers = 4;
  constexpr int kThreadProducers = 4;
  constexpr int kPairProducers = 2;  // enqueue two values at once through a permit
  constexpr int kPerProducer = 2000;
  constexpr int kProducers = kTaskProducers + kThreadProducers + kPairProducers;

  Runtime rt(4);
  rt.start();
  // Far fewer slots than the 20000 values sent, so producers can run into a full channel and use
  // the waiting paths.
  auto [tx, rx] = channel<int>(64);

  std::vector<int> got;
  TaskHandle consumer = rt.spawn(
      [](Receiver<int> rx, std::vector<int>& got) -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) got.push_back(*v);
      }(std::move(rx), got),
      "consumer");

  std::vector<TaskHandle> tasks;
  for (int p = 0; p < kTaskProducers; ++p) {
    // Producer p sends the values from p * 2000 up to the next multiple, so the producers' ranges
    // never overlap; producer 1 sends 2000 to 3999.
    tasks.push_back(rt.spawn(
        [](Sender<int> tx, int base) -> asio::awaitable<void> {
          for (int i = 0; i < kPerProducer; ++i) {
            if (i % 2 == 0) {
              if (!co_await tx.send(base + i)) co_return;
            } else {
              // The cheap path: retry try_send, waiting for room only when full.
              for (auto r = tx.try_send(base + i); !r; r = tx.try_send(base + i)) {
                // Without this exit the loop would spin forever, as reserve() also returns at once
                // on a closed channel.
                if (r.error().is_closed()) co_return;
                // Another sender may take the returned slot before the retry, hence a loop and not
                // a single second attempt.
                co_await tx.reserve(1);  // waits for room; the permit is dropped at once
              }
            }
          }
        }(tx, p * kPerProducer),
        "producer"));
  }
  for (int p = kTaskProducers; p < kTaskProducers + kPairProducers; ++p) {
    tasks.push_back(rt.spawn(
        [](Sender<int> tx, int base) -> asio::awaitable<void> {
          for (int i = 0; i < kPerProducer; i += 2) {
            // Both slots are reserved in one step, so no producer holds one slot while waiting for
            // another. The permit is dropped at the end of each round.
            auto permit = co_await tx.reserve(2);
            if (!permit) co_return;
            permit->send(base + i);
            permit->send(base + i + 1);
          }
        }(tx, p * kPerProducer),
        "pair producer"));
  }
  std::vector<std::thread> threads;
  for (int p = kTaskProducers + kPairProducers; p < kProducers; ++p) {
    // The init-capture copies the sender, so each thread keeps the channel open until its closure
    // is destroyed.
    threads.emplace_back([tx = tx, base = p * kPerProducer] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.blocking_send(base + i));
    });
  }
  { Sender<int> gone = std::move(tx); }

  for (auto& t : threads) t.join();
  for (auto& task : tasks) EXPECT_EQ(task.wait_for(60s), TaskEnd::Completed);
  // This relies on the test's own sender having been dropped above; while it lived, the consumer
  // would keep waiting in recv().
  ASSERT_EQ(consumer.wait_for(60s), TaskEnd::Completed)
      << "the channel closes with the last sender";

  std::vector<int> expected(kProducers * kPerProducer);
  std::iota(expected.begin(), expected.end(), 0);
  // Producers interleave freely, so arrival order is not checked. Once sorted, a lost or repeated
  // value shows up as a difference from 0 to 19999.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

}  // namespace channel_test
}  // namespace base
