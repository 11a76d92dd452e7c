/*
 * Exercises the pool both through run_blocking and through plain asio::post. Latches hold jobs in
 * place while the pool's state is looked at, so no test relies on sleeping. Those latches are
 * declared after the pool and destroyed before it, which is why the tests join the pool before the
 * scope ends.
 */
#include "base/blocking_pool.hpp"

#include "base/async_testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

namespace base {
namespace blocking_pool_test {

using async_test::run_to_end;

TEST(RunBlocking, ReturnsTheValueAndResumesOnTheAwaitingThread) {
  asio::io_context ctx;
  BlockingPool pool(2);
  const auto home = std::this_thread::get_id();
  auto [worker, resumed_at] = run_to_end(
      ctx, [](BlockingPool& pool) -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto worker = co_await run_blocking(pool, [] { return std::this_thread::get_id(); });
        co_return std::pair(worker.value(), std::this_thread::get_id());
      }(pool));
  EXPECT_NE(worker, home) << "the work ran on the pool";
  // The result is posted to the coroutine's own executor, so the code after co_await runs on the
  // thread that drives ctx.
  EXPECT_EQ(resumed_at, home);
}

TEST(RunBlocking, ExceptionsComeBackAsErrorText) {
  asio::io_context ctx;
  BlockingPool pool(2);
  auto results = run_to_end(
      ctx, [](BlockingPool& pool) -> asio::awaitable<std::vector<std::expected<int, std::string>>> {
        std::vector<std::expected<int, std::string>> out;
        out.push_back(co_await run_blocking(pool, [] { return 42; }));
        out.push_back(co_await run_blocking(
            pool, []() -> int { throw std::runtime_error("database is locked"); }));
        out.push_back(co_await run_blocking(pool, []() -> int { throw 7; }));
        auto done = co_await run_blocking(pool, [] {});
        // Work returning void gives an expected without a value; success becomes 0 here to fit the
        // vector of int results.
        out.push_back(done ? std::expected<int, std::string>(0) : std::unexpected(done.error()));
        co_return out;
      }(pool));
  EXPECT_EQ(results, (std::vector<std::expected<int, std::string>>{
                         42, std::unexpected("database is locked"),
                         std::unexpected("unknown exception"), 0}));
}

TEST(BlockingPool, StartsThreadsOnlyForWorkAndNeverMoreThanItsLimit) {
  struct Case {
    size_t jobs;
    size_t expected_threads;
  };
  for (const Case c : {Case{1, 1}, Case{3, 3}, Case{6, 4}}) {
    BlockingPool pool(4);
    EXPECT_EQ(pool.thread_count(), 0u) << "no thread before any work";
    const size_t running_together = std::min<size_t>(c.jobs, 4);
    std::latch all_started(static_cast<std::ptrdiff_t>(running_together));
    std::latch release(1);
    std::atomic<size_t> done{0};
    for (size_t i = 0; i < c.jobs; ++i) {
      asio::post(pool, [&] {
        // A latch must not be counted below zero, so only the first wave counts down. With 6 jobs,
        // four block on release; the other two start on a thread that has already raised done, and
        // skip this.
        if (done.load() == 0) all_started.count_down();
        release.wait();
        ++done;
      });
    }
    all_started.wait();
    EXPECT_EQ(pool.thread_count(), c.expected_threads) << c.jobs << " jobs";
    release.count_down();
    pool.join();
    EXPECT_EQ(done.load(), c.jobs);
    EXPECT_EQ(pool.thread_count(), 0u);
  }
}

TEST(BlockingPool, IdleThreadsEndAndWorkLaterStartsOneAgain) {
  BlockingPool pool(4, std::chrono::milliseconds(0));
  asio::io_context ctx;
  for (int round = 0; round < 3; ++round) {
    auto value = run_to_end(ctx, [](BlockingPool& pool) -> asio::awaitable<std::expected<int, std::string>> {
      co_return co_await run_blocking(pool, [] { return 7; });
    }(pool));
    EXPECT_EQ(value, 7);
    // With no idle time allowed the thread ends as soon as the queue is empty.
    for (int spin = 0; spin < 100'000 && pool.thread_count() > 0; ++spin) std::this_thread::yield();
    // An ended thread leaves this count before it is joined; the next round's post, which starts a
    // new thread, joins it.
    EXPECT_EQ(pool.thread_count(), 0u) << "round " << round;
  }
}

TEST(BlockingPool, StopDropsQueuedWork) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool(1);
    std::latch started(1);
    std::latch release(1);
    asio::post(pool, [&] {
      started.count_down();
      release.wait();
      ++ran;
    });
    // Without this wait, stop could come before the first job was taken and drop that one too.
    started.wait();
    asio::post(pool, [&] { ++ran; });
    // Stopping before the release means the only thread sees stopped_ when its job returns, and
    // leaves the second job queued.
    pool.stop();
    release.count_down();
    pool.join();
  }
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace blocking_pool_test
}  // namespace base
