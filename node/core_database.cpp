/*
 * Picks the database directory and opens the database there, blocking the caller until a pool
 * thread has opened it and initialised its schema.
 */
#include "node/core_database.hpp"

#include <cstdlib>
#include <future>

#include "corvanta-db/migrations.hpp"

namespace corvanta::node {

std::optional<std::filesystem::path> data_directory(const std::optional<std::string>& option) {
  if (option) return std::filesystem::path(*option);
  const char* env = std::getenv("CORVANTA_DATA_DIR");
  if (env == nullptr) return std::nullopt;
  const std::string value(env);
  // An empty or all-whitespace value counts as unset; an option given explicitly skips this check.
  if (value.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return std::filesystem::path(value);  // untrimmed, as given
}

std::expected<std::shared_ptr<db::DbPool>, std::string> open_core_database(base::Runtime& runtime,
                                                                          const std::filesystem::path& data_dir) {
  using Result = std::expected<std::shared_ptr<db::DbPool>, std::string>;
  // The task may refer to this local because get() below keeps the frame alive until a result is
  // set. Calling from the blocking pool's only free thread would wait forever.
  std::promise<Result> done;
  asio::post(runtime.blocking_pool(), [&done, data_dir] {
    auto pool = db::open_database(data_dir);
    if (!pool) return done.set_value(std::unexpected(pool.error()));
    auto ready = db::init_schema(**pool);
    // The pool is handed out only after the schema succeeds; here it is released instead.
    if (!ready) return done.set_value(std::unexpected(ready.error().message));
    done.set_value(std::move(*pool));
  });
  return done.get_future().get();
}

}  // namespace corvanta::node
