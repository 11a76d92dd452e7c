#pragma once
// Runs one database operation on the blocking pool and lets an asynchronous caller await its
// result without holding a runtime thread. The work owns its inputs (a pool handle, copies of
// the texts it needs), so a cancelled caller leaves it to finish on its own.
//
//   auto work = [pool, id] { return get_contacts(*pool, id); };
//   auto contacts = co_await run_db_task(blocking, std::move(work));
//   if (!contacts) return fail("api_contacts db task panicked");
//
// Keep the work in a named variable: g++ 12 destroys a temporary of a co_await expression
// too early, and a work object that owns a pool handle would be released twice.

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "base/blocking_pool.hpp"

namespace corvanta::db {

// The result is the work's value, or a task failure: the text of the exception that escaped
// the work.
template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_db_task(base::BlockingPool& blocking,
                                                                                 F work) {
  return base::run_blocking(blocking, std::move(work));
}

}  // namespace corvanta::db
