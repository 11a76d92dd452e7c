#include "corvanta-db/connection/pool.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "corvanta-db/log_targets.hpp"
#include "corvanta-db/schema/schema.hpp"

namespace corvanta::db {

namespace {

constexpr std::string_view kTimeoutText = "timed out waiting for connection";

// Lock waits of a connection's own set-up are not worth failing a borrower over.
bool is_busy(int code) { return (code & 0xff) == 5 /* SQLITE_BUSY */ || (code & 0xff) == 6 /* LOCKED */; }

}  // namespace

std::expected<void, std::string> check_database_file(const std::filesystem::path& file) {
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (status.type() == std::filesystem::file_type::not_found) return {};
  const auto refuse = [&](std::string_view why) {
    return std::unexpected("the database " + file.string() + " " + std::string(why));
  };
  if (ec) return refuse("cannot be read: " + ec.message());
  if (status.type() != std::filesystem::file_type::regular) return refuse("is not a file");
  std::ifstream in(file, std::ios::binary);
  if (!in) return refuse(std::string("cannot be read: ") + std::strerror(errno));
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return refuse("cannot be read: " + ec.message());
  if (size == 0) return {};  // a new database
  std::array<unsigned char, 100> header{};
  in.read(reinterpret_cast<char*>(header.data()), header.size());
  constexpr std::string_view kMagic{"SQLite format 3\0", 16};
  if (in.gcount() != static_cast<std::streamsize>(header.size()) ||
      std::string_view(reinterpret_cast<const char*>(header.data()), kMagic.size()) != kMagic)
    return refuse("is not a database");
  // The page count in the header holds when its "valid for" number matches the change counter.
  const auto u32 = [&](size_t at) {
    return uint32_t{header[at]} << 24 | uint32_t{header[at + 1]} << 16 | uint32_t{header[at + 2]} << 8 | header[at + 3];
  };
  const uint32_t raw_page_size = uint32_t{header[16]} << 8 | header[17];
  const uint64_t page_size = raw_page_size == 1 ? 65536 : raw_page_size;
  const uint64_t pages = u32(28);
  // With a write-ahead log a cut-short file may still be whole once the log is replayed.
  const auto wal_size = std::filesystem::file_size(file.string() + "-wal", ec);
  const bool has_log = !ec && wal_size > 0;
  if (!has_log && pages != 0 && u32(24) == u32(92) && size < pages * page_size)
    return refuse("is damaged: it is shorter than its own header says");
  // A write lock another program holds: said at once rather than after the lock wait.
  auto probe = Connection::open(file);
  if (!probe) return refuse("cannot be opened: " + probe.error().message);
  probe->set_busy_timeout_ms(0);
  auto begun = probe->exec("BEGIN IMMEDIATE");
  if (!begun) {
    if (is_busy(begun.error().code)) return refuse("is in use by another program");
    return refuse("cannot be used: " + begun.error().message);
  }
  (void)probe->exec("ROLLBACK");
  return {};
}

PooledConnection::~PooledConnection() {
  if (pool_ && conn_) pool_->put_back(std::move(conn_), created_);
}

DbPool::DbPool(std::filesystem::path path, PoolOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

DbPool::~DbPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  sweeper_wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

std::expected<std::unique_ptr<Connection>, std::string> DbPool::open_one() {
  auto conn = Connection::open(path_);
  if (!conn) return std::unexpected(conn.error().message);
  auto configured = configure_connection(*conn);
  if (!configured) return std::unexpected(configured.error().message);
  return std::make_unique<Connection>(std::move(*conn));
}

std::string DbPool::timeout_text() const {
  std::string text(kTimeoutText);
  if (!last_error_.empty()) text += ": " + last_error_;
  return text;
}

std::expected<std::shared_ptr<DbPool>, std::string> DbPool::build(const std::filesystem::path& path,
                                                                 PoolOptions options) {
  std::shared_ptr<DbPool> pool(new DbPool(path, std::move(options)));
  const auto deadline = std::chrono::steady_clock::now() + pool->options_.connection_timeout;
  // Serially: the first connection switches the file to write-ahead logging, and 32
  // connections opening at once on a new file would only queue on its lock.
  while (pool->idle_.size() < pool->options_.max_size) {
    auto conn = pool->open_one();
    if (conn) {
      const auto now = pool->options_.clock->now_mono();
      pool->idle_.push_back(Idle{std::move(*conn), now, now});
      ++pool->open_;
      continue;
    }
    pool->last_error_ = conn.error();
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(pool->timeout_text());
    // Only a file held by someone else is worth waiting for; other failures stay failures, as
    // they are (they are no time-out).
    auto probe = Connection::open(path);
    if (probe) {
      auto configured = configure_connection(*probe);
      if (!configured && is_busy(configured.error().code)) continue;
    }
    return std::unexpected(conn.error());
  }
  if (pool->options_.background_sweep) pool->sweeper_ = std::thread([raw = pool.get()] { raw->run_sweeper(); });
  return pool;
}

std::expected<PooledConnection, std::string> DbPool::get() {
  const auto deadline = std::chrono::steady_clock::now() + options_.connection_timeout;
  std::unique_lock lock(mutex_);
  bool may_open = true;  // after a failed open, wait for a wake-up before trying again
  for (;;) {
    if (!idle_.empty()) {
      Idle entry = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      // Validate on every borrow: a connection that went bad is replaced.
      auto check = entry.conn->exec("SELECT 1");
      if (check) return PooledConnection(shared_from_this(), std::move(entry.conn), entry.created);
      entry.conn.reset();
      lock.lock();
      last_error_ = check.error().message;
      --open_;
      continue;
    }
    if (open_ < options_.max_size && may_open) {
      ++open_;  // the slot is ours while we open without the lock
      lock.unlock();
      auto conn = open_one();
      if (conn) return PooledConnection(shared_from_this(), std::move(*conn), options_.clock->now_mono());
      lock.lock();
      --open_;
      last_error_ = conn.error();
      may_open = false;
      continue;
    }
    if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty()) {
      return std::unexpected(timeout_text());
    }
    may_open = true;
  }
}

void DbPool::put_back(std::unique_ptr<Connection> conn, base::MonoInstant created) {
  // An operation that left a transaction open must not hand it to the next borrower.
  if (conn->in_transaction()) (void)conn->exec("ROLLBACK");
  const auto now = options_.clock->now_mono();
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(Idle{std::move(conn), created, now});
  }
  available_.notify_one();
}

void DbPool::sweep() {
  const auto now = options_.clock->now_mono();
  std::vector<std::unique_ptr<Connection>> expired;
  size_t wanted = 0;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(idle_, [&](Idle& entry) {
      const bool old = now - entry.created >= options_.max_lifetime;
      const bool unused = now - entry.returned >= options_.idle_timeout;
      if (!old && !unused) return false;
      expired.push_back(std::move(entry.conn));
      --open_;
      return true;
    });
    wanted = options_.max_size - open_;
    open_ += wanted;
  }
  const bool closed_some = !expired.empty();
  expired.clear();  // closed without the lock
  // The pool keeps every connection open (no idle minimum): replace what was closed.
  for (size_t i = 0; i < wanted; ++i) {
    auto conn = open_one();
    std::lock_guard lock(mutex_);
    if (conn) {
      const auto opened = options_.clock->now_mono();
      idle_.push_back(Idle{std::move(*conn), opened, opened});
    } else {
      --open_;
      last_error_ = conn.error();
    }
    available_.notify_one();
  }
  // The closed connections' memory goes back to the heaps of the threads that opened them,
  // their replacements come from this thread's: without a trim the process keeps both.
  if (closed_some) malloc_trim(0);
}

void DbPool::run_sweeper() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (sweeper_wake_.wait_for(lock, options_.sweep_interval, [this] { return stopping_; })) break;
    lock.unlock();
    sweep();
    lock.lock();
  }
}

size_t DbPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

size_t DbPool::open_count() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::expected<std::shared_ptr<DbPool>, std::string> open_database(const std::filesystem::path& data_dir,
                                                                  PoolOptions options) {
  const std::filesystem::path private_dir = data_dir / ".corvanta";
  std::error_code ec;
  std::filesystem::create_directories(private_dir, ec);
  if (ec) return std::unexpected("cannot create the folder " + private_dir.string() + ": " + ec.message());
  // The folder holds the database and the identity keys: owner only.
  if (::chmod(private_dir.c_str(), 0700) != 0)
    return std::unexpected("cannot make the folder " + private_dir.string() + " private: " + std::strerror(errno));
  const std::filesystem::path file = private_dir / "corvanta.db";
  // Checked before the pool's set-up, which writes to the file and would wait 30 s for a lock.
  if (auto usable = check_database_file(file); !usable) return std::unexpected(usable.error());
  auto pool = DbPool::build(file, std::move(options));
  if (!pool) return std::unexpected("cannot open the database " + file.string() + ": " + pool.error());
  BASE_LOG(info, kDbLogTarget, "Database pool initialized at " + file.string());
  return pool;
}

}  // namespace corvanta::db
