#pragma once
// A second pool over a test database whose only connection is held, so that every borrow
// fails at once with the pool's time-out text.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "corvanta-db/db_testing.hpp"
#include "corvanta-db/pool.hpp"

namespace corvanta::db {

class ExhaustedPool {
 public:
  explicit ExhaustedPool(TestDatabase& db) {
    PoolOptions options;
    options.max_size = 1;
    options.background_sweep = false;
    options.connection_timeout = std::chrono::milliseconds(10);
    auto pool = DbPool::build(db.file(), options);
    if (!pool) throw std::runtime_error("pool: " + pool.error());
    pool_ = std::move(*pool);
    auto conn = pool_->get();
    if (!conn) throw std::runtime_error("pool: " + conn.error());
    held_.emplace(std::move(*conn));
  }
  DbPool& pool() { return *pool_; }

 private:
  std::shared_ptr<DbPool> pool_;
  std::optional<PooledConnection> held_;
};

inline constexpr const char* kPoolTimeoutText = "timed out waiting for connection";

}  // namespace corvanta::db
