/*
 * Exercises opening the database folder and the pool's hand-out, return and sweep rules against
 * real SQLite files in temporary directories. The ageing test drives a manual clock and calls
 * sweep() by hand, so half an hour passes without waiting. A PooledConnection goes back to the
 * pool when it is destroyed, so the tests control what is idle through scopes and vectors of held
 * connections. A temporary table, visible only to the connection that made it, tells a kept
 * connection from its replacement.
 */
#include "corvanta-db/connection/pool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "base/log.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-db/db_testing.hpp"

namespace corvanta::db::pool_test {
namespace {

PoolOptions test_options(std::shared_ptr<const base::Clock> clock, size_t size = 2) {
  PoolOptions options;
  options.max_size = size;
  // With no background sweep, connections are swept only where a test calls sweep().
  options.background_sweep = false;
  options.clock = std::move(clock);
  // Short, so that the test that runs the pool dry fails its third get() after about 20 ms.
  options.connection_timeout = std::chrono::milliseconds(20);
  return options;
}

std::string pragma(Connection& conn, std::string_view name) {
  auto stmt = conn.prepare(std::string("PRAGMA ") + std::string(name));
  if (!stmt || !stmt->step().value_or(false)) return "";
  if (auto text = stmt->column_text(0)) return *text;
  return std::to_string(stmt->column_int(0).value_or(-1));
}

// Each connection has its own temp schema, so this is 1 only on a connection that created the
// marker itself. A failed query also counts as 0.
int table_marked(Connection& conn) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'");
  return stmt && stmt->step().value_or(false) ? static_cast<int>(stmt->column_int(0).value_or(0)) : 0;
}

TEST(OpenDatabaseTest, CreatesPrivateFolderAndConfiguresEveryConnection) {
  base::TempDir dir("pool_test");
  base::log::Capture logs;
  auto clock = std::make_shared<base::ManualClock>();
  auto pool = open_database(dir / "missing" / "data", test_options(clock, 3));
  ASSERT_TRUE(pool.has_value()) << pool.error();

  const auto folder = dir / "missing" / "data" / ".corvanta";
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(folder / "corvanta.db"));
  EXPECT_EQ(logs.count("Database pool initialized at " + (folder / "corvanta.db").string()), 1u);
  // All three are open before the first get(), so the pool fills up to max_size when it is built.
  EXPECT_EQ((*pool)->open_count(), 3u);

  // Holding each connection makes the next get() hand out a different one; otherwise one
  // connection could be checked three times.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 3; ++i) {
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(pragma(**conn, "journal_mode"), "wal");
    EXPECT_EQ(pragma(**conn, "foreign_keys"), "1");
    EXPECT_EQ(pragma(**conn, "busy_timeout"), "30000");
    EXPECT_EQ(pragma(**conn, "synchronous"), "1");  // NORMAL
    // A negative cache_size is in KiB rather than pages, so this is 512 KiB.
    EXPECT_EQ(pragma(**conn, "cache_size"), "-512");
    held.push_back(std::move(*conn));
  }

  // Reopening reuses the folder and the file.
  held.clear();
  // The first pool is still alive here, so the second opens the same file beside it.
  auto again = open_database(dir / "missing" / "data", test_options(clock, 1));
  EXPECT_TRUE(again.has_value());
}

TEST(OpenDatabaseTest, UnusableDataDirectoryFailsBeforeAnyFile) {
  base::TempDir dir("pool_test");
  { std::ofstream blocker(dir / "file"); }  // a file where a folder must go
  auto pool = open_database(dir / "file" / "data", test_options(base::system_clock_ptr()));
  ASSERT_FALSE(pool.has_value());
  EXPECT_NE(pool.error().find("Not a directory"), std::string::npos) << pool.error();
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A set, because directory order is unspecified. Comparing names also reveals journal or WAL files
// left beside the database.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A database of a few pages in the default journal mode, its bytes as they are on disk.
std::string small_database(const std::filesystem::path& path) {
  {
    // The inner scope closes the connection before the bytes are read. 200 rows of 200 hex
    // characters make about 40,000 bytes, enough to span several pages.
    auto conn = Connection::open(path);
    EXPECT_TRUE(conn.has_value());
    EXPECT_TRUE(conn->exec("CREATE TABLE t (x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 200) INSERT INTO t SELECT hex(randomblob(100)) FROM n;")
                    .has_value());
  }
  return file_bytes(path);
}

TEST(OpenDatabaseTest, BrokenOrHeldDatabasesAreRefusedAtOnceNamingTheFileAndLeftAsFound) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;  // given the database file's path
    std::string_view says;
    bool hold = false;  // another connection holds a write lock meanwhile
  };
  const Case cases[] = {
      {"random bytes",
       [](const auto& file) { std::ofstream(file, std::ios::binary) << std::string(4096, '\x5a'); },
       "is not a database"},
      {"half a database",
       [](const auto& file) {
         // The whole file must be in memory before the next line truncates it. The half written
         // back keeps the SQLite header, so the file still passes for a database but lacks pages.
         const std::string whole = small_database(file);
         std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
       },
       "is damaged"},
      {"a folder in its place", [](const auto& file) { std::filesystem::create_directory(file); }, "is not a file"},
      {"held by another program", [](const auto& file) { small_database(file); }, "is in use by another program",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("pool_test");
    const auto folder = dir.path() / ".corvanta";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    const auto file = folder / "corvanta.db";
    c.prepare(file);
    std::optional<Connection> holder;
    if (c.hold) {
      holder.emplace(*Connection::open(file));
      // In the default journal mode an exclusive transaction shuts out readers as well as writers,
      // so even a first read by open_database meets the lock.
      ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE").has_value());
    }
    // Taken after the holder has its lock, so whatever the holder itself created is part of the
    // expected state.
    const auto before = names_in(folder);
    const std::string bytes = std::filesystem::is_regular_file(file) ? file_bytes(file) : "";
    const auto started = std::chrono::steady_clock::now();
    auto pool = open_database(dir.path(), test_options(base::system_clock_ptr()));
    // Far below the 30,000 ms busy timeout that pooled connections carry, so an open that waited
    // it out on the held file would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(pool.has_value());
    EXPECT_NE(pool.error().find("the database " + file.string() + " " + std::string(c.says)), std::string::npos)
        << pool.error();
    // The pool's generic timeout text must not stand in for the actual cause.
    EXPECT_EQ(pool.error().find("timed out"), std::string::npos) << pool.error();
    holder.reset();
    EXPECT_EQ(names_in(folder), before);
    if (!bytes.empty()) {
      EXPECT_EQ(file_bytes(file), bytes);
    }
  }
}

TEST(DbPoolTest, ExhaustedPoolTimesOutWithThePoolText) {
  base::TempDir dir("pool_test");
  auto pool = DbPool::build(dir / "x.db", test_options(base::system_clock_ptr(), 2));
  ASSERT_TRUE(pool.has_value());
  auto a = (*pool)->get();
  auto b = (*pool)->get();
  ASSERT_TRUE(a && b);
  auto c = (*pool)->get();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "timed out waiting for connection");
  { auto released = std::move(*a); }
  // The scope above returned one connection, so a slot is free again.
  EXPECT_TRUE((*pool)->get().has_value());
}

TEST(DbPoolTest, ConnectionReturnsWithoutAnOpenTransaction) {
  base::TempDir dir("pool_test");
  // With a single connection, the second get() must hand back the one left in mid-transaction.
  auto pool = DbPool::build(dir / "x.db", test_options(base::system_clock_ptr(), 1));
  ASSERT_TRUE(pool.has_value());
  {
    auto conn = (*pool)->get();
    // The table is created before BEGIN and so is committed by itself; only the insert is undone,
    // which leaves a table with 0 rows to count.
    ASSERT_TRUE((*conn)->exec("CREATE TABLE t (v); BEGIN; INSERT INTO t VALUES (1);").has_value());
  }
  auto conn = (*pool)->get();
  EXPECT_FALSE((*conn)->in_transaction());
  auto count = (*conn)->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count->step().value());
  EXPECT_EQ(count->column_int(0), 0);
}

TEST(DbPoolTest, SweepReplacesConnectionsPastTheirLifetimeOrIdleTime) {
  base::TempDir dir("pool_test");
  auto clock = std::make_shared<base::ManualClock>();
  auto pool = DbPool::build(dir / "x.db", test_options(clock, 2));
  ASSERT_TRUE(pool.has_value());
  // A temporary table lives only as long as the connection that made it.
  auto marked_connections = [&] {
    // Both connections are held until the count is done, so neither is counted twice.
    std::vector<PooledConnection> all;
    int marked = 0;
    for (int i = 0; i < 2; ++i) {
      auto conn = (*pool)->get();
      if (!conn) break;
      marked += table_marked(**conn);
      all.push_back(std::move(*conn));
    }
    return marked;
  };
  auto mark_all = [&] {
    std::vector<PooledConnection> all;
    for (int i = 0; i < 2; ++i) {
      auto conn = (*pool)->get();
      ASSERT_TRUE(conn.has_value());
      ASSERT_TRUE((*conn)->exec("CREATE TEMP TABLE marker (x)").has_value());
      all.push_back(std::move(*conn));
    }
  };

  mark_all();
  clock->advance(std::chrono::seconds(599));
  (*pool)->sweep();
  EXPECT_EQ(marked_connections(), 2);  // still fresh

  // The connections are now 1,200 s old, but the count above last used them at 599 s, so they have
  // been idle for 601 s.
  clock->advance(std::chrono::seconds(601));  // idle for 600 s
  (*pool)->sweep();
  // Checked before any get(), so the sweep itself must have opened the replacements.
  EXPECT_EQ((*pool)->open_count(), 2u);
  EXPECT_EQ((*pool)->idle_count(), 2u);
  EXPECT_EQ(marked_connections(), 0);

  // A connection in use all along is closed by its lifetime at the first sweep it is idle for.
  mark_all();
  // Taken before the clock moves and returned after it, so this connection has no idle time at the
  // sweep and only its age of 1,801 s can close it.
  auto busy = (*pool)->get();
  clock->advance(std::chrono::seconds(1'801));
  { auto released = std::move(*busy); }
  (*pool)->sweep();
  EXPECT_EQ(marked_connections(), 0);
}

}  // namespace
}  // namespace corvanta::db::pool_test
