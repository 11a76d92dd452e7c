/*
 * Opens the application database and brings its schema up to date on the blocking pool, while the
 * calling thread waits on a promise for the pool or an error text.
 */
#include "corvanta-db/schema/core_database.hpp"

#include <exception>
#include <future>
#include <utility>

#include <asio/post.hpp>

#include "base/blocking_pool.hpp"
#include "corvanta-db/schema/migrations.hpp"
#include "corvanta-db/connection/pool.hpp"

namespace corvanta::db {

namespace {

using OpenResult = std::expected<std::shared_ptr<DbPool>, std::string>;

OpenResult open_and_migrate(const std::filesystem::path& data_dir) {
  auto pool = open_database(data_dir);
  if (!pool) return std::unexpected(pool.error());
  auto ready = init_schema(**pool);
  if (!ready) {
    const auto file = data_dir / ".corvanta" / "corvanta.db";
    return std::unexpected("the database " + file.string() + " cannot be set up: " + ready.error().message);
  }
  return std::move(*pool);
}

}  // namespace

std::expected<std::shared_ptr<DbPool>, std::string> open_core_database(base::Runtime& runtime,
                                                                      const std::filesystem::path& data_dir) {
  // The task uses this local by reference, which holds because get() below returns only after the
  // task has set a result. The task must therefore answer on every path, and the caller must not
  // occupy the thread it needs.
  std::promise<OpenResult> done;
  asio::post(runtime.blocking_pool(), [&done, data_dir] {
    // The caller waits for this answer, so a throw must become one.
    try {
      done.set_value(open_and_migrate(data_dir));
    } catch (...) {
      done.set_value(std::unexpected(base::exception_text(std::current_exception())));
    }
  });
  return done.get_future().get();
}

}  // namespace corvanta::db
