#pragma once
// Blocking work of a command, run on the blocking pool; a worker that ends abnormally (an
// exception escaped the work) becomes AppError "internal_error" with the step's label.
//
//   auto work = [db = ctx.state->db, peer] { return mark_conversation_read(*db, peer); };
//   auto marked = co_await run_db_step(ctx.state->blocking, "mark_read", std::move(work));
//   if (!marked) co_return std::unexpected(marked.error());   // "mark_read db task panicked"
//
// Keep the work in a named variable (see corvanta-db/connection/task.hpp).

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "base/blocking_pool.hpp"
#include "corvanta-commands/app_error.hpp"
#include "corvanta-db/connection/task.hpp"

namespace corvanta::commands {

namespace detail {

template <typename R>
std::expected<R, AppError> step_outcome(std::expected<R, std::string>&& result, const std::string& label,
                                        std::string_view suffix) {
  if (!result) return std::unexpected(app_error_internal(label + std::string(suffix)));
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace detail

// Database work: a failure reads "<label> db task panicked".
template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, AppError>> run_db_step(base::BlockingPool& blocking,
                                                                               std::string label, F work) {
  auto pending = db::run_db_task(blocking, std::move(work));
  auto result = co_await std::move(pending);
  co_return detail::step_outcome(std::move(result), label, " db task panicked");
}

// Other blocking work (router, files, security key): a failure reads "<label> task panicked".
template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, AppError>> run_blocking_step(base::BlockingPool& blocking,
                                                                                     std::string label, F work) {
  auto pending = base::run_blocking(blocking, std::move(work));
  auto result = co_await std::move(pending);
  co_return detail::step_outcome(std::move(result), label, " task panicked");
}

}  // namespace corvanta::commands
