/*
 * Exercises the bounded channel through direct non-waiting calls, coroutines on an io_context
 * stepped by hand, and plain threads or a Runtime. The waiting tests share one order: start a
 * coroutine, call run_ready() so it reaches its wait, change the channel, then run the context
 * again and look at the result. Checking before that first run would prove nothing about waking. A
 * handle moved into a local called gone dies at the closing brace, which fixes the moment a
 * sender, receiver or permit leaves the channel.
 */
#include "base/sync/channel.hpp"

#include "base/async_testing.hpp"
#include "base/runtime.hpp"
#include "base/sync/task.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace base {
namespace channel_test {

using namespace std::chrono_literals;
using async_test::is_ready;
using async_test::run_ready;
using async_test::run_to_end;
using async_test::run_until;
using async_test::start;

// Collects values until recv() yields an error, so it finishes only once the channel is closed and
// empty. The receiver is held by reference and must outlive the coroutine.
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
  EXPECT_FALSE(rx.is_closed()) << "a copy of the sender is still alive";
  ASSERT_TRUE(tx_copy.try_send(3));
  { Sender<int> gone = std::move(tx_copy); }
  EXPECT_TRUE(rx.is_closed());
  // is_closed() is already true with three values queued: on the receiving side it tells that no
  // sender is left, not that the queue is empty.
  EXPECT_EQ(rx.len(), 3u);

  EXPECT_EQ(run_to_end(ctx, drain(rx)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rx.try_recv().error(), ChannelError::closed());
}

TEST(Channel, WeakSenderSendsWhileOpenButDoesNotKeepTheChannelOpen) {
  auto [tx, rx] = channel<int>(4);
  WeakSender<int> weak = rx.weak_sender();
  {
    // The inner block limits the life of this locked sender. The original sender is dropped inside
    // it, so the channel closes exactly when the block ends.
    auto locked = weak.lock();
    ASSERT_TRUE(locked);
    ASSERT_TRUE(locked->try_send(1));
    { Sender<int> gone = std::move(tx); }
    EXPECT_FALSE(rx.is_closed()) << "a locked weak sender counts while it lives";
  }
  EXPECT_TRUE(rx.is_closed());
  // Locking fails once the channel has closed, even though the value sent earlier is still queued
  // and can be taken.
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
  // Taking "a" frees one of the two slots, so the same value that was refused as full now goes in.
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
  // With the receiver gone, the blocking send returns an error at once instead of waiting for room
  // that can't come.
  EXPECT_TRUE(tx.blocking_send("e").error().is_closed());
  EXPECT_TRUE(tx.try_reserve(1).error().is_closed());
}

TEST(Channel, ReserveIsAllOrNoneAndUnusedSlotsComeBack) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(0));

  // Capacity 4 less one queued value leaves three slots, so a request for four is refused as a
  // whole.
  EXPECT_TRUE(tx.try_reserve(4).error().is_full()) << "only three slots are free";
  {
    auto permit = tx.try_reserve(3);  // the failed reserve took nothing
    ASSERT_TRUE(permit);
    EXPECT_EQ(permit->remaining(), 3u);
    EXPECT_TRUE(tx.try_send(9).error().is_full()) << "reserved slots are not free";
    permit->send(1);
    permit->send(2);
    EXPECT_EQ(permit->remaining(), 1u);
  }
  // The queue holds 0, 1 and 2, and the permit's third slot is free again, so 3 fits and fills the
  // channel.
  ASSERT_TRUE(tx.try_send(3)) << "the unused slot came back when the permit was dropped";
  EXPECT_TRUE(tx.try_send(4).error().is_full());
  // Five slots exceed the capacity of 4, and the refusal is still reported as full, not as a
  // separate error.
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
  // No sender is left but the permit can still deliver, so the receiver must see empty here.
  // Closed would tell it to stop before 7 arrives.
  EXPECT_EQ(rx.try_recv().error(), ChannelError::empty());
  permit->send(7);
  { auto gone = std::move(*permit); }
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
  // The permit moves into the thread's closure, so once join() returns the value is queued and the
  // last hold on the channel is released.
  std::thread answer([permit = std::move(*slot)]() mutable { permit.send(2); });
  answer.join();
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), ChannelError::closed());
  // A receiver can't reopen its channel: with all senders gone, reserving fails as closed although
  // both slots are free.
  EXPECT_TRUE(rx.try_reserve(1).error().is_closed());
}

TEST(Channel, WaitingReserveResumesOnlyWhenAllSlotsAreFree) {
  asio::io_context ctx;
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  // The lambda captures nothing and takes the sender as a parameter, because parameters are kept
  // in the coroutine frame while the closure itself is a temporary that dies after this statement.
  // Later coroutine lambdas follow the same rule.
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

  // The second receive makes both slots free at the same time, which is what reserve(2) waits for.
  // The values 3 and 4 then fill the channel again.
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
  // Returns whether the value was queued, so the same helper shows both outcomes: true when room
  // frees, false when the receiver goes away during the wait.
  auto send = [](Sender<int> tx, int v) -> asio::awaitable<bool> {
    co_return (co_await tx.send(v)).has_value();
  };

  auto second = start(ctx, send(tx, 2));
  run_ready(ctx);
  ASSERT_FALSE(is_ready(second));
  EXPECT_EQ(rx.try_recv(), 1);
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(second); }));
  EXPECT_TRUE(second.get());

  // The value 2 now fills the only slot, so this send has to wait and is still waiting when the
  // receiver is dropped.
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
  // The result encodes what happened: 42 is the sent value followed by closed, 1042 would mean an
  // unexpected second value, -2 a first receive that failed, and -1 a resume on the wrong thread.
  auto received = start(ctx, [](Receiver<int>& rx, std::thread::id home) -> asio::awaitable<int> {
    auto first = co_await rx.recv();
    // Resumed through the receiver's executor, not inline on the sending thread.
    if (std::this_thread::get_id() != home) co_return -1;
    auto second = co_await rx.recv();  // the last sender goes away meanwhile
    co_return first.value_or(-2) + (second ? 1000 : 0);
  }(rx, test_thread));
  run_ready(ctx);
  ASSERT_FALSE(is_ready(received)) << "the receiver waits in recv()";

  // The sender is moved, not copied, into the thread. A copy left in the test would keep the
  // channel open and the second recv() would never end.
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
  // A zero wait on an open, empty channel ends as a timeout, which differs from the empty error
  // that try_recv() gives.
  EXPECT_EQ(rx.blocking_recv_for(0ms), std::unexpected(ChannelError::timeout()));
  std::thread producer([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.try_send(42));
    Sender<int> gone = std::move(tx);
  });
  // The 20 seconds are only an upper limit. The value, and after it the closing, end each wait
  // early, whether they come before or during the call.
  EXPECT_EQ(rx.blocking_recv_for(20s), 42);
  EXPECT_EQ(rx.blocking_recv_for(20s), std::unexpected(ChannelError::closed()));
  producer.join();
}

// Each producer sends its own block of consecutive numbers, so the received list alone shows any
// lost, repeated or reordered value. Order between different producers is left open.
TEST(Channel, ManyProducersOnManyThreadsDeliverEveryItemExactlyOnceInTheirOrder) {
  struct Mix {
    const char* name;
    size_t capacity;
    int task_producers;    // alternate send() and try_send() with a reserve(1) wait when full
    int pair_producers;    // enqueue two values at once through a permit
    int batch_producers;   // send_many() of five values
    int thread_producers;  // blocking_send() from plain threads
    // Must be a multiple of both 2 and 5, because pair and batch producers step by those sizes and
    // would otherwise run into the next producer's block. The capacity must be at least 2 for the
    // pair producers' reserve(2).
    int per_producer;
  };
  // The first mix has 12 producers and 24000 values with plenty of room; the second has 60
  // producers and 2400 values fighting for two slots, so nearly every send has to wait.
  const Mix mixes[] = {
      {"roomy channel", 64, 4, 2, 2, 4, 2000},
      {"tiny channel, many senders waiting", 2, 48, 2, 8, 2, 40},
  };
  for (const auto& mix : mixes) {
    SCOPED_TRACE(mix.name);
    const int per = mix.per_producer;
    Runtime rt(4);
    rt.start();
    auto [tx, rx] = channel<int>(mix.capacity);

    std::vector<int> got;
    // The consumer writes to got by reference, so the test reads the vector only after this task
    // has completed.
    TaskHandle consumer = rt.spawn(
        [](Receiver<int> rx, std::vector<int>& got) -> asio::awaitable<void> {
          // Switches between single and batch receives so that both paths take part in the same
          // run. Either one ends the task once the channel is closed and drained.
          for (bool batch = false;; batch = !batch) {
            if (batch) {
              if (co_await rx.recv_many(got, 3) == 0) co_return;
            } else {
              auto v = co_await rx.recv();
              if (!v) co_return;
              got.push_back(*v);
            }
          }
        }(std::move(rx), got),
        "consumer");

    // Counts on through all four producer groups, so the blocks never overlap: with per = 40,
    // producer 3 sends 120 to 159.
    int producer = 0;
    std::vector<TaskHandle> tasks;
    for (int p = 0; p < mix.task_producers; ++p, ++producer) {
      tasks.push_back(rt.spawn(
          [](Sender<int> tx, int base, int count) -> asio::awaitable<void> {
            for (int i = 0; i < count; ++i) {
              if (i % 2 == 0) {
                if (!co_await tx.send(base + i)) co_return;
              } else {
                // The cheap path: retry try_send, waiting for room only when full.
                for (auto r = tx.try_send(base + i); !r; r = tx.try_send(base + i)) {
                  if (r.error().is_closed()) co_return;
                  // Dropping the permit gives the slot back, and another sender may take it before
                  // the next try_send(). That is why this sits in a loop and not in front of a
                  // single retry.
                  co_await tx.reserve(1);  // waits for room; the permit is dropped at once
                }
              }
            }
          }(tx, producer * per, per),
          "producer"));
    }
    for (int p = 0; p < mix.pair_producers; ++p, ++producer) {
      tasks.push_back(rt.spawn(
          [](Sender<int> tx, int base, int count) -> asio::awaitable<void> {
            for (int i = 0; i < count; i += 2) {
              auto permit = co_await tx.reserve(2);
              if (!permit) co_return;
              permit->send(base + i);
              permit->send(base + i + 1);
            }
          }(tx, producer * per, per),
          "pair producer"));
    }
    for (int p = 0; p < mix.batch_producers; ++p, ++producer) {
      tasks.push_back(rt.spawn(
          [](Sender<int> tx, int base, int count) -> asio::awaitable<void> {
            for (int i = 0; i < count; i += 5) {
              std::vector<int> batch(5);
              std::iota(batch.begin(), batch.end(), base + i);
              if (!co_await tx.send_many(batch)) co_return;
            }
          }(tx, producer * per, per),
          "batch producer"));
    }
    std::vector<std::thread> threads;
    for (int p = 0; p < mix.thread_producers; ++p, ++producer) {
      threads.emplace_back([tx = tx, base = producer * per, per] {
        for (int i = 0; i < per; ++i) ASSERT_TRUE(tx.blocking_send(base + i));
      });
    }
    { Sender<int> gone = std::move(tx); }

    // The test's own sender is gone by now and each producer holds a copy, so the channel closes
    // when the last of them ends. Only then can the consumer finish.
    for (auto& t : threads) t.join();
    for (auto& task : tasks) EXPECT_EQ(task.wait_for(60s), TaskEnd::Completed);
    ASSERT_EQ(consumer.wait_for(60s), TaskEnd::Completed)
        << "the channel closes with the last sender";

    std::vector<std::vector<int>> by_producer(producer);
    // Undoes the numbering: with per = 40, value 125 belongs to producer 3 and is its item 5. at()
    // throws on a value outside the blocks.
    for (int v : got) by_producer.at(v / per).push_back(v % per);
    std::vector<int> in_order(per);
    std::iota(in_order.begin(), in_order.end(), 0);
    for (int p = 0; p < producer; ++p) EXPECT_EQ(by_producer[p], in_order) << "producer " << p;
  }
}

// Larger than the ring's first array: the ring grows one doubling at a time.
struct Bulky {
  int id = 0;
  std::array<char, 8192> pad{};
};

// Runs `script` (n > 0: send n values, n < 0: take -n) on a channel of `capacity`, one value
// at a time or a step at a time, then takes the rest; the ids in the order they came out.
template <typename T, typename Make, typename IdOf>
std::vector<int> ids_through(size_t capacity, const std::vector<int>& script, bool batches,
                             Make make, IdOf id_of) {
  // The script must never queue more than the capacity or take more than is queued, since each
  // step is expected to succeed in full.
  auto [tx, rx] = channel<T>(capacity);
  std::vector<T> out;
  int next = 0;
  for (int step : script) {
    if (batches && step > 0) {
      std::vector<T> values;
      // Ids run on across steps: for {3, -2, 3} the first step makes 0 to 2 and the last 3 to 5.
      for (int i = 0; i < step; ++i) values.push_back(make(next++));
      EXPECT_EQ(tx.try_send_many(values), static_cast<size_t>(step));
    } else if (batches) {
      EXPECT_EQ(rx.try_recv_many(out, -step), static_cast<size_t>(-step));
    } else {
      // Only one of these two loops runs for a given step, as the sign makes the other's bound
      // negative.
      for (int i = 0; i < step; ++i) EXPECT_TRUE(tx.try_send(make(next++)));
      for (int i = 0; i < -step; ++i) {
        auto v = rx.try_recv();
        EXPECT_TRUE(v);
        if (v) out.push_back(std::move(*v));
      }
    }
  }
  // At most capacity values can be queued, so one batch call empties the channel. It is used in
  // the one-at-a-time mode too.
  rx.try_recv_many(out, capacity);
  std::vector<int> ids;
  for (auto& v : out) ids.push_back(id_of(v));
  return ids;
}

TEST(Channel, ValuesKeepTheirOrderAcrossWrapAroundAndGrowth) {
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<int> script;
  };
  // In the wrap around case the queue length goes 3, 1, 4, 2, 4, so it is never empty while later
  // values go in behind older ones. The growing case goes 3, 1, 3, 7 and reaches its full capacity
  // only after some values have left.
  const Case cases[] = {
      {"fill, drain, fill", 4, {4, -4, 4}},
      {"wrap around", 4, {3, -2, 3, -2, 2}},
      {"grow while wrapped", 7, {3, -2, 2, 4}},
      {"capacity not a power of two", 5, {5, -3, 3, -5, 5}},
      {"capacity one", 1, {1, -1, 1, -1, 1}},
  };
  for (const auto& c : cases) {
    for (bool batches : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (batches ? ", in batches" : ""));
      int total = 0;
      // Only positive steps create values: {3, -2, 3, -2, 2} gives 8, so ids 0 to 7 are expected
      // in order.
      for (int step : c.script) total += std::max(step, 0);
      std::vector<int> expected(total);
      std::iota(expected.begin(), expected.end(), 0);

      // Heap-owning strings: a value moved or destroyed twice shows up under the sanitizers.
      EXPECT_EQ(ids_through<std::string>(
                    c.capacity, c.script, batches,
                    [](int id) { return std::to_string(id) + " long enough not to be inline"; },
                    [](const std::string& v) { return std::stoi(v); }),
                expected);
      EXPECT_EQ(ids_through<Bulky>(
                    c.capacity, c.script, batches, [](int id) { return Bulky{id}; },
                    [](const Bulky& v) { return v.id; }),
                expected);
    }
  }
}

TEST(ChannelBatch, TrySendManyQueuesWhatFitsAndTryRecvManyAppendsUpToMax) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(0));
  std::vector<int> values{1, 2, 3, 4, 5};
  // One slot is taken by 0, so 1, 2 and 3 fit and are removed from the front of the vector.
  EXPECT_EQ(tx.try_send_many(values), 3u);
  EXPECT_EQ(values, (std::vector<int>{4, 5})) << "what did not fit stays, in order";
  EXPECT_EQ(tx.try_send_many(values), 0u) << "full";
  EXPECT_EQ(values.size(), 2u);

  // The leading -1 shows that receiving appends and leaves existing elements alone.
  std::vector<int> got{-1};
  EXPECT_EQ(rx.try_recv_many(got, 3), 3u);
  EXPECT_EQ(got, (std::vector<int>{-1, 0, 1, 2})) << "appended in order";
  EXPECT_EQ(rx.try_recv_many(got, 0), 0u);
  EXPECT_EQ(tx.try_send_many(values), 2u);
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(rx.try_recv_many(got, 10), 3u);
  EXPECT_EQ(got, (std::vector<int>{-1, 0, 1, 2, 3, 4, 5}));

  // A count of zero comes back for an empty channel as well as a closed one, so the caller needs
  // is_closed() to tell them apart.
  EXPECT_EQ(rx.try_recv_many(got, 10), 0u);
  EXPECT_FALSE(rx.is_closed()) << "empty, not closed";
  ASSERT_TRUE(tx.try_send(6));
  { Sender<int> gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv_many(got, 10), 1u) << "queued values outlive the last sender";
  EXPECT_EQ(rx.try_recv_many(got, 10), 0u);
  EXPECT_TRUE(rx.is_closed()) << "closed and drained";

  auto [tx2, rx2] = channel<int>(4);
  { Receiver<int> gone = std::move(rx2); }
  values = {1, 2};
  // Zero here means closed, not full, and the vector keeps all its values.
  EXPECT_EQ(tx2.try_send_many(values), 0u) << "closed";
  EXPECT_EQ(values, (std::vector<int>{1, 2}));
}

using SendManyOutcome = std::pair<std::expected<void, ChannelError>, std::vector<int>>;

// send_many of `values`; the result and what is left of the vector.
asio::awaitable<SendManyOutcome> send_many_of(Sender<int> tx, std::vector<int> values) {
  // send_many() takes queued values out of this vector while it waits, so the vector lives in this
  // coroutine's frame and is handed out only after the await.
  auto sent = co_await tx.send_many(values);
  co_return SendManyOutcome{sent, std::move(values)};
}

TEST(ChannelBatch, SendManyQueuesInPartsAsRoomFrees) {
  asio::io_context ctx;
  auto [tx, rx] = channel<int>(2);
  // Two of the five values fit, so the coroutine waits with 3, 4 and 5 left.
  auto sending = start(ctx, send_many_of(tx, {1, 2, 3, 4, 5}));
  run_ready(ctx);
  ASSERT_FALSE(is_ready(sending));
  EXPECT_EQ(rx.len(), 2u);

  std::vector<int> got;
  ASSERT_EQ(rx.try_recv_many(got, 1), 1u);
  run_ready(ctx);
  EXPECT_EQ(rx.len(), 2u) << "the freed slot took the next value";
  ASSERT_FALSE(is_ready(sending));

  // Taking 2 and 3 frees both slots for 4 and 5, which completes the send.
  ASSERT_EQ(rx.try_recv_many(got, 2), 2u);
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(sending); }));
  auto [sent, left] = sending.get();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(left.empty());
  rx.try_recv_many(got, 2);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));

  std::vector<int> nothing;
  EXPECT_TRUE(run_to_end(ctx, tx.send_many(nothing))) << "nothing to send: done at once";
}

TEST(ChannelBatch, SendManyOnClosedKeepsTheValuesNotQueued) {
  asio::io_context ctx;
  auto [tx, rx] = channel<int>(2);
  auto sending = start(ctx, send_many_of(tx, {1, 2, 3, 4, 5}));
  run_ready(ctx);
  ASSERT_FALSE(is_ready(sending));
  { Receiver<int> gone = std::move(rx); }
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(sending); }));
  auto [sent, left] = sending.get();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is_closed());
  // 1 and 2 had been queued and went away with the receiver, so the sender gets back only 3, 4 and
  // 5.
  EXPECT_EQ(left, (std::vector<int>{3, 4, 5}));
}

TEST(ChannelBatch, RecvManyWaitsForAValueAndReturnsZeroOnceClosedAndDrained) {
  asio::io_context ctx;
  auto [tx, rx] = channel<int>(8);
  auto receiving = start(
      ctx,
      [](Receiver<int>& rx) -> asio::awaitable<std::pair<std::vector<size_t>, std::vector<int>>> {
        std::vector<size_t> counts;
        std::vector<int> got;
        while (size_t n = co_await rx.recv_many(got, 2)) counts.push_back(n);
        co_return std::pair(counts, got);
      }(rx));
  run_ready(ctx);
  ASSERT_FALSE(is_ready(receiving)) << "waits while empty";

  for (int v : {1, 2, 3}) ASSERT_TRUE(tx.try_send(v));
  { Sender<int> gone = std::move(tx); }
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(receiving); }));
  auto [counts, got] = receiving.get();
  // All three values are queued before the context runs again, so a limit of 2 splits them into
  // batches of two and one. The zero that ends the loop is not recorded.
  EXPECT_EQ(counts, (std::vector<size_t>{2, 1}));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

// Holds its own copy of the sender, so a waiting call also keeps the channel open. False means the
// send ended with an error.
asio::awaitable<bool> send_one(Sender<int> tx, int value) {
  co_return (co_await tx.send(value)).has_value();
}

TEST(ChannelWakeOne, EachFreedSlotResumesOneWaitingSender) {
  // Static, so the lambdas below can use it without a capture, even where a check macro binds it
  // to a reference.
  static constexpr size_t kCapacity = 3;
  using FreeSlots = std::function<void()>;
  struct Case {
    const char* name;
    // Fills the channel; the returned call then frees some slots.
    std::function<FreeSlots(Sender<int>&, Receiver<int>&)> fill;
    long resumed;
  };
  const auto fill_with_values = [](Sender<int>& tx) {
    for (size_t i = 0; i < kCapacity; ++i) EXPECT_TRUE(tx.try_send(0));
  };
  const Case cases[] = {
      {"single receives",
       [&](Sender<int>& tx, Receiver<int>& rx) -> FreeSlots {
         fill_with_values(tx);
         return [&rx] {
           for (size_t i = 0; i < kCapacity; ++i) EXPECT_TRUE(rx.try_recv());
         };
       },
       3},
      {"one batch receive",
       [&](Sender<int>& tx, Receiver<int>& rx) -> FreeSlots {
         fill_with_values(tx);
         return [&rx] {
           std::vector<int> got;
           EXPECT_EQ(rx.try_recv_many(got, kCapacity), kCapacity);
         };
       },
       3},
      {"a permit dropped with two of its three slots unused",
       [](Sender<int>& tx, Receiver<int>&) -> FreeSlots {
         // std::function needs a copyable callable, and a shared pointer keeps the lambda copyable
         // while all copies refer to the one permit.
         auto permit = std::make_shared<Permit<int>>(std::move(tx.try_reserve(kCapacity).value()));
         return [permit] {
           permit->send(0);
           Permit<int> gone = std::move(*permit);
         };
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto [tx, rx] = channel<int>(kCapacity);
    FreeSlots free_slots = c.fill(tx, rx);
    std::vector<async_test::Pending<bool>> senders;
    // Four senders wait for at most three slots, so at least one must stay suspended. A wake that
    // let too many through would show in the count.
    for (int i = 1; i <= 4; ++i) senders.push_back(start(ctx, send_one(tx, i)));
    run_ready(ctx);

    free_slots();
    run_ready(ctx);
    EXPECT_EQ(std::count_if(senders.begin(), senders.end(), [](auto& s) { return is_ready(s); }),
              c.resumed);
    // The channel ends up full in each case: three resumed senders, or the permit's one value plus
    // two senders.
    EXPECT_EQ(rx.len(), kCapacity);
  }
}

// The first of two waiting senders is woken for a freed slot and then cancelled before it
// runs: it queues nothing and the slot goes to the second.
TEST(ChannelWakeOne, SenderCancelledAfterItsWakePassesTheSlotOn) {
  using namespace asio::experimental::awaitable_operators;
  enum class Cancel { LosingSelectBranch, TaskAbort, ContextDestroyed };
  for (Cancel how : {Cancel::LosingSelectBranch, Cancel::TaskAbort, Cancel::ContextDestroyed}) {
    SCOPED_TRACE(static_cast<int>(how));
    asio::io_context ctx;
    // The first sender gets a context of its own in the last case, so that destroying it leaves
    // the second sender's context running.
    auto first_ctx = std::make_unique<asio::io_context>();
    auto [tx, rx] = channel<int>(1);
    auto [go_tx, go_rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(0));

    std::optional<async_test::Pending<size_t>> select;
    TaskHandle task;
    switch (how) {
      case Cancel::LosingSelectBranch:
        select = start(ctx, [](Sender<int> tx, Receiver<int>& go) -> asio::awaitable<size_t> {
          // The operator finishes with the first branch to complete and cancels the other. Index 1
          // stands for go.ready(), so the cancelled branch is the send.
          auto either = co_await (tx.send(1) || go.ready());
          co_return either.index();
        }(tx, go_rx));
        break;
      case Cancel::TaskAbort:
        task = spawn(
            ctx.get_executor(),
            [](Sender<int> tx) -> asio::awaitable<void> { co_await tx.send(1); }(tx),
            "first sender");
        break;
      case Cancel::ContextDestroyed:
        start(*first_ctx, send_one(tx, 1));
        run_ready(*first_ctx);
        break;
    }
    run_ready(ctx);
    // Started only after the first sender is waiting, so the first is ahead of it when the slot
    // frees.
    auto second = start(ctx, send_one(tx, 2));
    run_ready(ctx);
    ASSERT_FALSE(is_ready(second));

    // The cancellation is on its way first, the wake second, but the wake is claimed first.
    if (how == Cancel::LosingSelectBranch) {
      ASSERT_TRUE(go_tx.try_send(0));
    }
    if (how == Cancel::TaskAbort) task.abort();
    // Frees the only slot while neither context is running, so the first sender has its wake
    // pending but can't act on it yet.
    ASSERT_EQ(rx.try_recv(), 0);
    // Destroys the suspended first sender after its wake was issued. If the slot were lost with
    // it, the second sender would wait forever.
    if (how == Cancel::ContextDestroyed) first_ctx.reset();

    ASSERT_TRUE(run_until(ctx, [&] { return is_ready(second); }));
    EXPECT_TRUE(second.get());
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv().error(), ChannelError::empty()) << "the cancelled send queued nothing";
    if (select) {
      ASSERT_TRUE(is_ready(*select));
      EXPECT_EQ(select->get(), 1u) << "the other branch won";
    }
    if (how == Cancel::TaskAbort) {
      // The zero wait checks that the task has already ended as aborted by this point.
      EXPECT_EQ(task.wait_for(0s), TaskEnd::Aborted);
    }
  }
}

TEST(ChannelWakeOne, WaiterForSeveralSlotsNeitherTakesASingleSlotsWakeNorStarves) {
  asio::io_context ctx;
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  // This waiter comes first in line but needs both slots, which sets it against the later sender
  // that needs one.
  auto pair = start(ctx, [](Sender<int> tx) -> asio::awaitable<bool> {
    auto permit = co_await tx.reserve(2);
    if (!permit) co_return false;
    permit->send(10);
    permit->send(11);
    co_return true;
  }(tx));
  run_ready(ctx);
  auto single = start(ctx, send_one(tx, 3));
  run_ready(ctx);

  EXPECT_EQ(rx.try_recv(), 1);
  run_ready(ctx);
  EXPECT_TRUE(is_ready(single)) << "the one free slot went to the sender that needs one";
  EXPECT_FALSE(is_ready(pair));

  // The queue holds 2 and 3 here, since the single sender took the first freed slot. Taking both
  // leaves two free slots together, enough for the waiting pair.
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  ASSERT_TRUE(run_until(ctx, [&] { return is_ready(pair); }));
  EXPECT_TRUE(pair.get());
  std::vector<int> got;
  rx.try_recv_many(got, 2);
  EXPECT_EQ(got, (std::vector<int>{10, 11}));
}

}  // namespace channel_test
}  // namespace base
