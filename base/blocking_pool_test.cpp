#include "base/blocking_pool.hpp"

#include "base/async_testing.hpp"

#include <gtest/gtest.h>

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
        out.push_back(done ? std::expected<int, std::string>(0) : std::unexpected(done.error()));
        co_return out;
      }(pool));
  EXPECT_EQ(results, (std::vector<std::expected<int, std::string>>{
                         42, std::unexpected("database is locked"),
                         std::unexpected("unknown exception"), 0}));
}

}  // namespace blocking_pool_test
}  // namespace base
