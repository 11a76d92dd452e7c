/*
 * Checks the SQLite wrapper against a real database file: text round trips, typed column reads,
 * transactions, error messages, and what becomes of statements that the connection keeps for
 * reuse. The fixture gives each test a fresh file with one table t, and read_text takes the same
 * prepare, bind, step and column_text path that the tests examine. Tests that need a second writer
 * open another connection on the same file. The lifetime test stands outside the fixture, because
 * its connection has to close before its statement does.
 */
#include "corvanta-db/connection/sqlite.hpp"

#include <gtest/gtest.h>

#include "base/temp_dir_testing.hpp"

namespace corvanta::db::sqlite_test {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so tests may use conn_ unchecked. Column
  // v has no declared type, so SQLite stores each value with the type it came in; a TEXT column
  // would turn 7 into '7' and defeat the type checks.
  void SetUp() override {
    auto opened = Connection::open(dir_ / "t.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    conn_ = std::move(*opened);
    ASSERT_TRUE(conn_.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v)").has_value());
  }
  // Gives nullopt alike for a missing key, a failed step and a value that is not text, so an
  // integer 2 under 'b' reads as nullopt.
  std::optional<std::string> read_text(std::string_view key) {
    auto stmt = conn_.prepare("SELECT v FROM t WHERE k = ?1");
    stmt->bind(1, key);
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->column_text(0);
  }
  // Declared before conn_ so that it is destroyed after it: the connection goes first, then the
  // directory object.
  base::TempDir dir_{"sqlite_test"};
  Connection conn_;
};

TEST_F(SqliteTest, TextOfAnyContentRoundTripsAsGiven) {
  const std::string cases[] = {
      "",
      "it's \"quoted\"; DROP TABLE t; --",
      "Grüße, 世界, 🙂 and \xF0\x9F\x98\x80",
      std::string(1 << 20, 'x'),
      "line\nbreak\ttab\r",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto insert = conn_.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(insert.has_value());
    // The key is a temporary that dies at the end of this statement, before run(), so the insert
    // relies on bind holding its own copy of the text.
    insert->bind(1, std::to_string(i)).bind(2, cases[i]);
    ASSERT_TRUE(insert->run().has_value());
    EXPECT_EQ(read_text(std::to_string(i)), cases[i]) << "case " << i;
  }
  // An empty view without storage is still empty text, not NULL.
  auto insert = conn_.prepare("INSERT INTO t (k, v) VALUES ('view', ?1)");
  // A default string_view has a null data() pointer, which sqlite3_bind_text would store as NULL;
  // read_text would then give nullopt instead of empty text.
  insert->bind(1, std::string_view());
  ASSERT_TRUE(insert->run().has_value());
  EXPECT_EQ(read_text("view"), "");
}

TEST_F(SqliteTest, ColumnReadersDoNotConvertBetweenTypes) {
  ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES ('i', 7), ('r', 2.5), ('n', NULL), ('s', 'x')").has_value());
  auto stmt = conn_.prepare("SELECT v FROM t ORDER BY k");  // i, n, r, s
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_int(0), 7);
  // Widening is the one crossing these checks accept: integer 7 reads as 7.0, while 2.5 two rows
  // on does not read as an integer.
  EXPECT_EQ(stmt->column_number(0), 7.0);
  EXPECT_EQ(stmt->column_text(0), std::nullopt);
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_type(0), ValueType::Null);
  EXPECT_EQ(stmt->column_number(0), std::nullopt);
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_int(0), std::nullopt);
  EXPECT_EQ(stmt->column_number(0), 2.5);
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_number(0), std::nullopt);
  EXPECT_FALSE(stmt->step().value());
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    // Leaves the block without a commit, so its destructor must undo the insert and end the
    // transaction.
    auto tx = Transaction::begin(conn_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES ('a', 1)").has_value());
    EXPECT_TRUE(conn_.in_transaction());
  }
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(read_text("a"), std::nullopt);
  EXPECT_EQ(conn_.prepare("SELECT COUNT(*) FROM t")->column_count(), 1);

  auto tx = Transaction::begin(conn_, Transaction::Mode::Immediate);
  ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES ('b', 'kept')").has_value());
  ASSERT_TRUE(tx->commit().has_value());
  EXPECT_EQ(read_text("b"), "kept");
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessages) {
  auto bad = conn_.prepare("SELEC nonsense");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos) << bad.error().message;

  ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES ('dup', 1)").has_value());
  auto insert = conn_.prepare("INSERT INTO t (k, v) VALUES (?1, 2)");
  insert->bind(1, "dup");
  auto result = insert->run();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("UNIQUE constraint failed"), std::string::npos);

  auto out_of_range = conn_.prepare("SELECT ?1");
  // The statement has one parameter, so number 2 is out of range. bind returns the statement for
  // chaining and gives no result to check, which is why the error comes out of the next step.
  out_of_range->bind(2, "x");
  EXPECT_FALSE(out_of_range->step().has_value());
}

TEST_F(SqliteTest, CachedStatementIsResetForEachUse) {
  ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES ('a', 'A'), ('b', 'B')").has_value());
  auto first = conn_.prepare_cached("SELECT v FROM t WHERE k = ?1");
  (*first)->bind(1, "a");
  ASSERT_TRUE((*first)->step().value());
  // The first use still stands on its row, and SQLite refuses a bind on a statement in mid-run.
  // Reading B below therefore shows that this call reset the shared statement, which also ends
  // what the first use was reading.
  auto again = conn_.prepare_cached("SELECT v FROM t WHERE k = ?1");
  EXPECT_EQ(*first, *again);
  (*again)->bind(1, "b");
  ASSERT_TRUE((*again)->step().value());
  EXPECT_EQ((*again)->column_text(0), "B");
}

// Every prepare of a text after the first reuses a kept statement: what one use bound or left
// open must not reach the next.
TEST_F(SqliteTest, AReusedStatementCarriesNoBindingsNoOpenReadAndNoOldShape) {
  ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES ('a', 'A'), ('b', 'B')").has_value());
  {
    auto scan = conn_.prepare("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(scan->step().value());  // dropped on its first row, its read still open
    auto bound = conn_.prepare("SELECT v FROM t WHERE k = ?1");
    bound->bind(1, "a");
    ASSERT_TRUE(bound->step().value());
  }
  // Another connection writes after the reads began; WAL lets a snapshot left open miss it.
  auto other = Connection::open(dir_ / "t.db");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(conn_.exec("PRAGMA journal_mode=WAL").has_value());
  // Key '0' sorts before 'a', so a fresh read has it as its first row, while a stale snapshot
  // would start at 'a'.
  ASSERT_TRUE(other->exec("INSERT INTO t VALUES ('0', 'zero')").has_value());

  auto scan = conn_.prepare("SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(scan->step().value());
  EXPECT_EQ(scan->column_text(0), "0");
  // An unset parameter is NULL, and k = NULL matches no row; a binding left from before would find
  // 'a'.
  auto unbound = conn_.prepare("SELECT v FROM t WHERE k = ?1");
  EXPECT_FALSE(unbound->step().value()) << "the last use's binding was kept";

  ASSERT_TRUE(conn_.exec("ALTER TABLE t ADD COLUMN w").has_value());
  scan = conn_.prepare("SELECT * FROM t");
  ASSERT_TRUE(scan->step().value());
  EXPECT_EQ(scan->column_count(), 3);
}

TEST_F(SqliteTest, AKeptStatementWhoseTableIsDroppedFailsAtPrepare) {
  auto other = Connection::open(dir_ / "t.db");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("CREATE TABLE u (x)").has_value());
  ASSERT_TRUE(conn_.prepare("SELECT v FROM t").has_value());
  ASSERT_TRUE(conn_.prepare("SELECT x FROM u").has_value());
  ASSERT_TRUE(conn_.exec("DROP TABLE t").has_value());
  ASSERT_TRUE(other->exec("DROP TABLE u").has_value());  // from another connection of the process
  for (const char* text : {"SELECT v FROM t", "SELECT x FROM u"}) {
    auto stmt = conn_.prepare(text);
    ASSERT_FALSE(stmt.has_value()) << text;
    EXPECT_NE(stmt.error().message.find("no such table"), std::string::npos) << stmt.error().message;
  }
}

TEST_F(SqliteTest, StatementsOfOneTextHeldAtOnceRunApart) {
  ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES ('a', 1), ('b', 2), ('c', 3)").has_value());
  std::vector<std::string> first_keys, second_keys;
  auto first = conn_.prepare("SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(first->step().value());
  first_keys.push_back(*first->column_text(0));
  {
    // Same text while the first statement stands on 'a': sharing one statement would move or
    // rewind the first, which must still go on to 'b' and 'c'.
    auto second = conn_.prepare("SELECT k FROM t ORDER BY k");
    while (second->step().value()) second_keys.push_back(*second->column_text(0));
  }
  while (first->step().value()) first_keys.push_back(*first->column_text(0));
  const std::vector<std::string> all{"a", "b", "c"};
  EXPECT_EQ(first_keys, all);
  EXPECT_EQ(second_keys, all);
}

TEST_F(SqliteTest, ExecRunsBatchesWholeAndStatementsAgainAndManyTexts) {
  ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES ('a', 1); INSERT INTO t VALUES ('b', 2);").has_value());
  EXPECT_EQ(read_text("b"), std::nullopt);  // 2 is an integer
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn_.exec("UPDATE t SET v = v + 1 WHERE k = 'a'").has_value());
  auto a = conn_.prepare("SELECT v FROM t WHERE k = 'a'");
  ASSERT_TRUE(a->step().value());
  EXPECT_EQ(a->column_int(0), 4);
  EXPECT_TRUE(conn_.exec("").has_value());
  auto bad = conn_.exec("INSERT INTO t VALUES ('a', 5)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("UNIQUE constraint failed"), std::string::npos) << bad.error().message;

  // More texts than a connection keeps: each still runs, and runs again.
  for (int round = 0; round < 2; ++round) {
    // Round 1 repeats all 300 texts with another binding, so i = 299 must give 300; a leftover 0
    // would give 299.
    for (int i = 0; i < 300; ++i) {
      auto stmt = conn_.prepare("SELECT " + std::to_string(i) + " + ?1");
      stmt->bind(1, int64_t{round});
      ASSERT_TRUE(stmt->step().value());
      ASSERT_EQ(stmt->column_int(0), i + round);
    }
  }
}

TEST(SqliteLifetimeTest, AStatementMayOutliveItsConnection) {
  base::TempDir dir{"sqlite_test"};
  std::optional<Statement> kept;
  {
    auto conn = Connection::open(dir / "t.db");
    ASSERT_TRUE(conn.has_value());
    auto stmt = conn->prepare("SELECT 1");
    ASSERT_TRUE(stmt.has_value());
    kept = std::move(*stmt);
    auto dropped = conn->prepare("SELECT 2");  // kept idle, finalized with the connection
  }
  kept.reset();  // finalized, not handed to the closed connection
}

TEST(PlaceholdersTest, NumbersEachParameter) {
  // Zero gives an empty list. Numbering starts at 1, so a further parameter after n of them takes
  // n + 1.
  EXPECT_EQ(placeholders(0), "");
  EXPECT_EQ(placeholders(3), "?1, ?2, ?3");
}

}  // namespace
}  // namespace corvanta::db::sqlite_test
