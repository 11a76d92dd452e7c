// The bounded channel under load: the cost of one receive while many senders wait for room
// (each receive frees one slot), a receive on a channel that already holds a value, and the
// throughput from one producer thread through an inbox-sized channel to a consumer thread
// that polls, or to a consumer task that waits when the channel is empty.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/sync/channel.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace {

constexpr size_t kInboxCapacity = 4096;

// About the size of a transport command.
struct LargeItem {
  std::array<uint64_t, 256> words{};
};

// Senders that keep sending until the channel closes.
void spawn_senders(asio::io_context& ctx, const base::Sender<int64_t>& tx, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    asio::co_spawn(
        ctx,
        [](base::Sender<int64_t> tx, int64_t id) -> asio::awaitable<void> {
          while (co_await tx.send(id)) {
          }
        }(tx, i),
        asio::detached);
  }
}

// One receive from a full channel of capacity 1 with `range(0)` senders waiting; between
// receives the thread runs every handler that is ready, as a runtime worker would.
void BM_RecvWithBlockedSenders(benchmark::State& bench) {
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  {
    auto [tx, rx] = base::channel<int64_t>(1);
    spawn_senders(ctx, tx, bench.range(0));
    ctx.poll();
    for (auto _ : bench) {
      ctx.poll();
      if (!rx.try_recv()) {
        bench.SkipWithError("no sender refilled the channel");
        break;
      }
    }
    bench.SetItemsProcessed(bench.iterations());
  }
  work.reset();
  ctx.run();  // the senders see Closed and end
}
BENCHMARK(BM_RecvWithBlockedSenders)->Arg(1)->Arg(100)->Arg(1000);

// try_send then try_recv of one value, no waiter anywhere.
void BM_TrySendTryRecv(benchmark::State& bench) {
  auto [tx, rx] = base::channel<int64_t>(kInboxCapacity);
  for (auto _ : bench) {
    (void)tx.try_send(1);
    benchmark::DoNotOptimize(rx.try_recv());
  }
}
BENCHMARK(BM_TrySendTryRecv);

// The same through the awaiting recv() of a coroutine: the value is there, so it never
// suspends; the difference to the above is the coroutine call.
void BM_TrySendRecv(benchmark::State& bench) {
  asio::io_context ctx;
  auto [tx, rx] = base::channel<int64_t>(kInboxCapacity);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (auto _ : bench) {
          (void)tx.try_send(1);
          auto value = co_await rx.recv();
          benchmark::DoNotOptimize(value);
        }
      },
      asio::detached);
  ctx.run();
}
BENCHMARK(BM_TrySendRecv);

constexpr int64_t kStreamItems = 1 << 16;

// A thread that try_sends kStreamItems values (yielding while the channel is full), then
// drops its sender.
template <typename Item>
std::thread start_producer(base::Sender<Item> tx) {
  return std::thread([tx = std::move(tx)] {
    for (int64_t i = 0; i < kStreamItems; ++i) {
      while (!tx.try_send(Item{})) std::this_thread::yield();
    }
  });
}

// The producer to a consumer thread that takes with `take(rx)`, yielding while it returns 0.
template <typename Item, typename Take>
void thread_to_thread(benchmark::State& bench, Take take) {
  for (auto _ : bench) {
    auto [tx, rx] = base::channel<Item>(kInboxCapacity);
    std::thread producer = start_producer(std::move(tx));
    for (int64_t got = 0; got < kStreamItems;) {
      const size_t taken = take(rx);
      if (taken == 0) std::this_thread::yield();
      got += static_cast<int64_t>(taken);
    }
    producer.join();
  }
  bench.SetItemsProcessed(bench.iterations() * kStreamItems);
}

template <typename Item>
void BM_ThreadToThreadTryRecv(benchmark::State& bench) {
  thread_to_thread<Item>(bench, [](base::Receiver<Item>& rx) -> size_t {
    auto v = rx.try_recv();
    if (!v) return 0;
    benchmark::DoNotOptimize(*v);
    return 1;
  });
}
BENCHMARK(BM_ThreadToThreadTryRecv<int64_t>)->UseRealTime();
BENCHMARK(BM_ThreadToThreadTryRecv<LargeItem>)->UseRealTime();

template <typename Item>
void BM_ThreadToThreadTryRecvMany(benchmark::State& bench) {
  std::vector<Item> batch;
  thread_to_thread<Item>(bench, [&batch, &bench](base::Receiver<Item>& rx) {
    batch.clear();
    const size_t taken = rx.try_recv_many(batch, static_cast<size_t>(bench.range(0)));
    benchmark::DoNotOptimize(batch.data());
    return taken;
  });
}
BENCHMARK(BM_ThreadToThreadTryRecvMany<int64_t>)->Arg(64)->UseRealTime();
BENCHMARK(BM_ThreadToThreadTryRecvMany<LargeItem>)->Arg(64)->UseRealTime();

// The producer to a consumer task that waits when the channel is empty, as an actor does:
// recv() one value at a time (range(0) == 1), or recv_many() up to range(0) values.
template <typename Item>
void BM_ThreadToTaskRecv(benchmark::State& bench) {
  const auto batch_size = static_cast<size_t>(bench.range(0));
  for (auto _ : bench) {
    auto [tx, rx] = base::channel<Item>(kInboxCapacity);
    std::thread producer = start_producer(std::move(tx));
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [](base::Receiver<Item>& rx, size_t batch_size) -> asio::awaitable<void> {
          std::vector<Item> batch;
          if (batch_size == 1) {
            while (auto v = co_await rx.recv()) benchmark::DoNotOptimize(*v);
          } else {
            for (;;) {
              batch.clear();
              if (co_await rx.recv_many(batch, batch_size) == 0) break;
              benchmark::DoNotOptimize(batch.data());
            }
          }
        }(rx, batch_size),
        asio::detached);
    ctx.run();
    producer.join();
  }
  bench.SetItemsProcessed(bench.iterations() * kStreamItems);
}
BENCHMARK(BM_ThreadToTaskRecv<int64_t>)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_ThreadToTaskRecv<LargeItem>)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
