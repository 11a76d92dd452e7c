#pragma once
// Runs blocking work (SQLite, file writes, smart-card calls, long searches) off the runtime's
// workers, on one asio::thread_pool.
//
//   auto rows = co_await base::run_blocking(pool, [db] { return db->load_messages(); });
//   if (!rows) BASE_LOG(warn, ..., {"error", rows.error()});  // the text of what fn threw
//
// The awaiting coroutine resumes on its own executor. Work that has started cannot be
// cancelled: aborting the awaiting task takes effect once fn has returned.

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace base {

using BlockingPool = asio::thread_pool;

// Threads of a runtime's blocking pool unless told otherwise.
inline constexpr size_t kDefaultBlockingThreads = 16;

// The what() text of an exception ("unknown exception" when it is not a std::exception).
std::string exception_text(const std::exception_ptr& error);

namespace detail {

template <typename R, typename F>
std::expected<R, std::string> invoke_catching(F& fn) {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (...) {
    return std::unexpected(exception_text(std::current_exception()));
  }
}

}  // namespace detail

// Runs `fn` on `pool` and returns its result, or the text of the exception it threw.
template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(
    BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  using Result = std::expected<R, std::string>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [&pool](auto handler, F fn) {
        auto work = asio::make_work_guard(handler);  // the awaiting context stays alive
        asio::post(pool, [handler = std::move(handler), work = std::move(work),
                          fn = std::move(fn)]() mutable {
          Result result = detail::invoke_catching<R>(fn);
          asio::post(work.get_executor(),
                     [handler = std::move(handler), result = std::move(result)]() mutable {
                       std::move(handler)(std::move(result));
                     });
          work.reset();
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace base
