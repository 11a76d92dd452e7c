#pragma once
// A real database file in a fresh directory, with its pool on a manual clock and the current
// schema, for the tests of the database operations.
//
//   TestDatabase db;
//   set_setting(db.pool(), "theme", "dark");
//   db.clock().advance_seconds(5);

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-db/schema/migrations.hpp"
#include "corvanta-db/connection/pool.hpp"

namespace corvanta::db {

class TestDatabase {
 public:
  struct Options {
    size_t connections = 4;
    bool init_schema = true;
  };
  TestDatabase() : TestDatabase(Options{}) {}
  explicit TestDatabase(Options options) {
    PoolOptions pool_options;
    pool_options.max_size = options.connections;
    pool_options.background_sweep = false;
    pool_options.clock = clock_;
    auto pool = open_database(dir_.path(), pool_options);
    if (!pool) throw std::runtime_error("open_database: " + pool.error());
    pool_ = std::move(*pool);
    if (options.init_schema) {
      auto ready = corvanta::db::init_schema(*pool_);
      if (!ready) throw std::runtime_error("init_schema: " + ready.error().message);
    }
  }

  DbPool& pool() { return *pool_; }
  std::shared_ptr<DbPool> pool_handle() { return pool_; }
  const base::ManualClock& clock() { return *clock_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  std::filesystem::path file() const { return dir_.path() / ".corvanta" / "corvanta.db"; }

  // Runs a batch on a pooled connection (for planting rows the operations would not write).
  void exec(std::string_view sql) {
    auto conn = pool_->get();
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto done = (*conn)->exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
  // The first column of the first row as text ("" when none), for quick checks.
  std::string query_text(std::string_view sql) {
    auto conn = pool_->get();
    if (!conn) return "";
    auto stmt = (*conn)->prepare(sql);
    if (!stmt) return "";
    auto row = stmt->step();
    if (!row || !*row) return "";
    if (auto text = stmt->column_text(0)) return *text;
    if (auto n = stmt->column_int(0)) return std::to_string(*n);
    if (auto d = stmt->column_number(0)) return std::to_string(*d);
    return "";
  }
  int64_t query_int(std::string_view sql) {
    auto text = query_text(sql);
    return text.empty() ? -1 : std::stoll(text);
  }

 private:
  base::TempDir dir_{"corvanta_db"};
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<DbPool> pool_;
};

// A second pool over a test database whose only connection is held, so that every borrow
// fails at once with the pool's time-out text.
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
