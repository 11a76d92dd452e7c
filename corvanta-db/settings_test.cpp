/*
 * Tests get_setting and set_setting on a test database, then run_db_task, which carries such calls
 * from a coroutine to a blocking pool. Tests that depend on the state of a connection limit the
 * pool to one, so that the setting calls and the test's own statements meet on it. A separate
 * Connection to the same file plays the other writer or the holder of a lock.
 */
#include "corvanta-db/settings.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "corvanta-db/db_testing.hpp"
#include "corvanta-db/connection/task.hpp"

namespace corvanta::db::settings_test {
namespace {

TEST(SettingsTest, StoresReplacesAndReadsTextValues) {
  TestDatabase db;
  EXPECT_EQ(get_setting(db.pool(), "theme"), std::nullopt);
  ASSERT_TRUE(set_setting(db.pool(), "theme", "dark").has_value());
  ASSERT_TRUE(set_setting(db.pool(), "theme", "light").has_value());
  EXPECT_EQ(get_setting(db.pool(), "theme"), "light");
  // The second write replaced the row instead of adding one beside it.
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM settings WHERE key = 'theme'"), 1);

  ASSERT_TRUE(set_setting(db.pool(), "empty", "").has_value());
  EXPECT_EQ(get_setting(db.pool(), "empty"), "");  // distinct from nothing

  // x'34' is the byte of the digit 4, but stored as a blob; the read gives nothing instead of
  // converting it to "4".
  db.exec("INSERT INTO settings (key, value) VALUES ('null', NULL), ('blob', x'34')");
  EXPECT_EQ(get_setting(db.pool(), "null"), std::nullopt);
  EXPECT_EQ(get_setting(db.pool(), "blob"), std::nullopt);  // not text

  // The quote in the key would end a string literal if it were pasted into the SQL. As a bound
  // parameter it stays data, and the table is still there for the read below.
  const std::string odd_key = "k'; DROP TABLE settings; --";
  const std::string odd_value = std::string(100'000, 'v') + "\"'🙂";
  ASSERT_TRUE(set_setting(db.pool(), odd_key, odd_value).has_value());
  EXPECT_EQ(get_setting(db.pool(), odd_key), odd_value);
}

// A read leaves no snapshot open on its connection: the next statement there sees a write made
// elsewhere since.
TEST(SettingsTest, AReadSeesWhatAnotherConnectionWroteAfterTheLastRead) {
  TestDatabase db({.connections = 1});
  ASSERT_TRUE(set_setting(db.pool(), "mode", "off").has_value());
  auto outside = Connection::open(db.file());
  ASSERT_TRUE(outside.has_value());
  // The setting starts as "off" and every round writes a value different from the one before, so a
  // stale read fails in each round.
  for (const char* value : {"on", "auto", "off"}) {
    SCOPED_TRACE(value);
    // This read comes before the outside write on purpose: had it left its cached statement on the
    // row, the count below would still see the old value.
    ASSERT_TRUE(get_setting(db.pool(), "mode").has_value());
    ASSERT_TRUE(outside->exec(std::string("UPDATE settings SET value = '") + value + "' WHERE key = 'mode'").has_value());
    // Another statement on the same connection, then the setting itself.
    EXPECT_EQ(db.query_int(std::string("SELECT COUNT(*) FROM settings WHERE value = '") + value + "'"), 1);
    EXPECT_EQ(get_setting(db.pool(), "mode"), value);
  }
}

TEST(SettingsTest, ExhaustedPoolGivesThePoolText) {
  TestDatabase db;
  ExhaustedPool exhausted(db);
  // A read cannot tell a failure from a missing key; only the write passes on the pool's text.
  EXPECT_EQ(get_setting(exhausted.pool(), "x"), std::nullopt);
  auto failed = set_setting(exhausted.pool(), "x", "y");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), kPoolTimeoutText);
}

TEST(SettingsTest, ReadOnlyOrLockedDatabaseReportsTheSqliteErrorAndKeepsTheOldValue) {
  struct Case {
    const char* name;
    bool lock_from_outside;
    const char* pragma;
    const char* error;
  };
  // query_only makes the connection itself refuse writes. A busy_timeout of 0 makes SQLite report
  // the outside lock at once instead of waiting for it to clear.
  const Case cases[] = {
      {"read-only", false, "PRAGMA query_only = ON", "attempt to write a readonly database"},
      {"locked", true, "PRAGMA busy_timeout = 0", "database is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db({.connections = 1});
    ASSERT_TRUE(set_setting(db.pool(), "k", "old").has_value());
    db.exec(c.pragma);  // on the pool's only connection
    auto outside = Connection::open(db.file());
    ASSERT_TRUE(outside.has_value());
    if (c.lock_from_outside) {
      ASSERT_TRUE(outside->exec("BEGIN EXCLUSIVE").has_value());
    }
    auto failed = set_setting(db.pool(), "k", "new");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), c.error);
    // The lock is released before the value is read back, so the read does not depend on what an
    // exclusive lock lets through.
    if (c.lock_from_outside) {
      ASSERT_TRUE(outside->exec("ROLLBACK").has_value());
    }
    db.exec("PRAGMA query_only = OFF");
    EXPECT_EQ(get_setting(db.pool(), "k"), "old");
  }
}

TEST(RunDbTaskTest, ReturnsTheValueOrATaskFailure) {
  TestDatabase db;
  base::BlockingPool blocking(2);
  asio::io_context io;
  auto pool = db.pool_handle();
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::pair<std::optional<std::string>, std::string>> {
        // Each lambda holds its own copy of the pool handle, so the work does not lean on the
        // coroutine's local variable while it runs on another thread.
        auto store = [pool] { return set_setting(*pool, "a", "1"); };
        auto stored = co_await run_db_task(blocking, std::move(store));
        // There are two results to check: the outer one says the task ran without throwing, the
        // inner one is set_setting's own.
        EXPECT_TRUE(stored.has_value() && stored->has_value());
        auto read = [pool] { return get_setting(*pool, "a"); };
        auto value = co_await run_db_task(blocking, std::move(read));
        auto fail = []() -> int { throw std::runtime_error("boom"); };
        auto failed = co_await run_db_task(blocking, std::move(fail));
        // A failed task and a missing setting both become nullopt here, and either would fail the
        // comparison with "1". An unexpected success of the throwing task gives an empty text,
        // which fails against "boom".
        co_return std::pair{value.value_or(std::nullopt), failed ? "" : failed.error()};
      },
      asio::use_future);
  io.run();
  auto [value, failure] = future.get();
  EXPECT_EQ(value, "1");
  EXPECT_EQ(failure, "boom");
  // The blocking pool survives the failure.
  std::promise<int> after;
  asio::post(blocking, [&] { after.set_value(7); });
  EXPECT_EQ(after.get_future().get(), 7);
  // The last job refers to `after`, which is destroyed before the pool is; joining makes sure the
  // job has finished with it.
  blocking.join();
}

}  // namespace
}  // namespace corvanta::db::settings_test
