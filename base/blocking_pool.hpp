#pragma once
// Runs blocking work (SQLite, file writes, smart-card calls, long searches) off the runtime's
// workers, on a pool whose threads start when work arrives and end after a while without any.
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
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

// Threads of a runtime's blocking pool at most, unless told otherwise.
inline constexpr size_t kDefaultBlockingThreads = 16;
// How long a pool thread waits for work before it ends.
inline constexpr std::chrono::milliseconds kBlockingIdleTimeout{10'000};
// For a pool that is never destroyed: its threads wait for work for the life of the process. A
// thread that ended would stay unjoined, as only a later post or the destructor joins.
inline constexpr std::chrono::milliseconds kBlockingNeverIdle = std::chrono::hours(24 * 365);

// At most `max_threads` threads, none until work is posted: an idle program keeps no thread
// it does not use. A thread that found no work for `idle_timeout` ends.
class BlockingPool : public asio::execution_context {
 public:
  class executor_type;

  explicit BlockingPool(size_t max_threads = kDefaultBlockingThreads,
                        std::chrono::milliseconds idle_timeout = kBlockingIdleTimeout);
  // Stops and joins; work still queued is dropped without running.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept;
  // Work already running finishes; queued and later work never runs.
  void stop();
  // Waits until the queued work has run and every thread has ended. Work posted later
  // starts threads again.
  void join();
  // Threads alive now.
  size_t thread_count() const;

 private:
  using Job = std::move_only_function<void()>;

  void post(Job job);
  void run_thread(std::list<std::thread>::iterator self);

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;

  mutable std::mutex mu_;
  std::condition_variable work_ready_;
  std::condition_variable threads_done_;
  // Guarded by mu_:
  std::deque<Job> queue_;
  std::list<std::thread> threads_;     // running, each thread removes its own on exit
  std::vector<std::thread> finished_;  // ended, not yet joined
  size_t idle_ = 0;                    // threads waiting for work
  bool stopped_ = false;
  bool joining_ = false;
};

// Posts to the pool; never runs work inline.
class BlockingPool::executor_type {
 public:
  explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

  BlockingPool& query(asio::execution::context_t) const noexcept { return *pool_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <typename F>
  void execute(F&& f) const {
    pool_->post(Job(std::forward<F>(f)));
  }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

 private:
  BlockingPool* pool_;
};

inline BlockingPool::executor_type BlockingPool::get_executor() noexcept { return executor_type(*this); }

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
