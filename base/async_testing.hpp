#pragma once
// Test helpers for asynchronous code: drive an io_context on the test's own thread, with every
// wait bounded so that a lost wake-up fails the test instead of hanging it.

#include "base/clock.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace base::async_test {

inline constexpr MonoDuration kDefaultLimit = std::chrono::seconds(20);

// Runs the handlers of `ctx` that are ready now, and those they make ready, without waiting.
inline void run_ready(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

// Runs `ctx` on this thread until `done()` holds; false when `limit` passed first.
template <typename Done>
bool run_until(asio::io_context& ctx, Done done, MonoDuration limit = kDefaultLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The outcome of a task started with start(); filled in on the io_context's thread.
template <typename T>
class Pending {
 public:
  bool ready() const { return state_->done.load(); }
  // The result (rethrows what the task threw); only once ready().
  T get() {
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct State {
    std::atomic<bool> done{false};
    std::exception_ptr error;
    std::optional<Stored> value;
  };
  template <typename U>
  friend Pending<U> start(asio::io_context& ctx, asio::awaitable<U> task);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Starts `task` on `ctx`; run the context to make it progress.
template <typename T>
Pending<T> start(asio::io_context& ctx, asio::awaitable<T> task) {
  Pending<T> pending;
  auto state = pending.state_;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ctx, std::move(task), [state](std::exception_ptr error) {
      state->error = error;
      state->done.store(true);
    });
  } else {
    asio::co_spawn(ctx, std::move(task), [state](std::exception_ptr error, T value) {
      state->error = error;
      if (!error) state->value.emplace(std::move(value));
      state->done.store(true);
    });
  }
  return pending;
}

template <typename T>
bool is_ready(const Pending<T>& p) {
  return p.ready();
}

// Runs `task` on `ctx` on this thread until it ends and returns its result; throws when it has
// not ended within `limit`.
template <typename T>
T run_to_end(asio::io_context& ctx, asio::awaitable<T> task, MonoDuration limit = kDefaultLimit) {
  auto result = start(ctx, std::move(task));
  if (!run_until(
          ctx, [&] { return is_ready(result); }, limit))
    throw std::runtime_error("task did not end in time");
  return result.get();
}

}  // namespace base::async_test
