#pragma once
// The process-wide pool of connections to the messenger's database file. Every database
// operation borrows one connection for its own length; asynchronous callers reach the
// operations through run_db_task (task.hpp), never on a runtime thread.
//
//   auto pool = open_database(data_dir);          // on the blocking pool, at start-up
//   auto conn = (*pool)->get();                   // waits up to 30 s
//   if (!conn) return std::unexpected("pool: " + conn.error());

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "corvanta-db/connection/sqlite.hpp"

namespace corvanta::db {

struct PoolOptions {
  size_t max_size = 32;
  // How long a borrower (and the building of the pool) waits for a connection.
  std::chrono::milliseconds connection_timeout{30'000};
  std::chrono::seconds max_lifetime{1'800};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds sweep_interval{30};
  // Off in tests, which call sweep() themselves on a manual clock.
  bool background_sweep = true;
  // The wall clock of the database operations (timestamps they write) and the monotonic
  // clock of connection lifetimes.
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
};

class DbPool;

// A borrowed connection; goes back to the pool when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  friend class DbPool;
  PooledConnection(std::shared_ptr<DbPool> pool, std::unique_ptr<Connection> conn, base::MonoInstant created)
      : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

  std::shared_ptr<DbPool> pool_;
  std::unique_ptr<Connection> conn_;
  base::MonoInstant created_;
};

class DbPool : public std::enable_shared_from_this<DbPool> {
 public:
  // Opens max_size connections to `path`, each configured by configure_connection. Fails
  // with "timed out waiting for connection: <last error>" when they cannot all be opened.
  static std::expected<std::shared_ptr<DbPool>, std::string> build(const std::filesystem::path& path,
                                                                  PoolOptions options = {});
  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  // Borrows a connection, waiting up to the connection timeout; the error is
  // "timed out waiting for connection", with ": " and the last opening error when there was one.
  std::expected<PooledConnection, std::string> get();

  // Closes idle connections past their lifetime or idle time and opens replacements.
  void sweep();

  const base::Clock& clock() const { return *options_.clock; }
  const std::filesystem::path& path() const { return path_; }
  size_t idle_count() const;
  size_t open_count() const;

 private:
  friend class PooledConnection;
  struct Idle {
    std::unique_ptr<Connection> conn;
    base::MonoInstant created;
    base::MonoInstant returned;
  };

  DbPool(std::filesystem::path path, PoolOptions options);
  // Opens and configures one connection (without the lock).
  std::expected<std::unique_ptr<Connection>, std::string> open_one();
  void put_back(std::unique_ptr<Connection> conn, base::MonoInstant created);
  std::string timeout_text() const;  // with mutex_ held
  void run_sweeper();

  const std::filesystem::path path_;
  const PoolOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable available_;  // guarded by mutex_: an idle connection or a free slot
  std::vector<Idle> idle_;             // guarded by mutex_
  size_t open_ = 0;                    // guarded by mutex_: idle, borrowed and being opened
  std::string last_error_;             // guarded by mutex_
  bool stopping_ = false;              // guarded by mutex_
  std::condition_variable sweeper_wake_;
  std::thread sweeper_;
};

// Whether an existing database file can be taken, without writing to it: a file that is no
// database, one cut short, or one another program holds a write lock on is refused at once with
// a text naming it. A missing or empty file passes (it becomes a new database).
std::expected<void, std::string> check_database_file(const std::filesystem::path& file);

// Creates "<data_dir>/.corvanta" (0700, with every missing parent) and builds the pool over
// "corvanta.db" in it. Logs "Database pool initialized at <path>". Every failure names its path.
std::expected<std::shared_ptr<DbPool>, std::string> open_database(const std::filesystem::path& data_dir,
                                                                  PoolOptions options = {});

}  // namespace corvanta::db
