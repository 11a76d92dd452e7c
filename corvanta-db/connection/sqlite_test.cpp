#include "corvanta-db/connection/sqlite.hpp"

#include <gtest/gtest.h>

#include "base/temp_dir_testing.hpp"

namespace corvanta::db::sqlite_test {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(dir_ / "t.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    conn_ = std::move(*opened);
    ASSERT_TRUE(conn_.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v)").has_value());
  }
  std::optional<std::string> read_text(std::string_view key) {
    auto stmt = conn_.prepare("SELECT v FROM t WHERE k = ?1");
    stmt->bind(1, key);
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->column_text(0);
  }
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
    insert->bind(1, std::to_string(i)).bind(2, cases[i]);
    ASSERT_TRUE(insert->run().has_value());
    EXPECT_EQ(read_text(std::to_string(i)), cases[i]) << "case " << i;
  }
  // An empty view without storage is still empty text, not NULL.
  auto insert = conn_.prepare("INSERT INTO t (k, v) VALUES ('view', ?1)");
  insert->bind(1, std::string_view());
  ASSERT_TRUE(insert->run().has_value());
  EXPECT_EQ(read_text("view"), "");
}

TEST_F(SqliteTest, ColumnReadersDoNotConvertBetweenTypes) {
  ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES ('i', 7), ('r', 2.5), ('n', NULL), ('s', 'x')").has_value());
  auto stmt = conn_.prepare("SELECT v FROM t ORDER BY k");  // i, n, r, s
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_int(0), 7);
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
  out_of_range->bind(2, "x");
  EXPECT_FALSE(out_of_range->step().has_value());
}

TEST_F(SqliteTest, CachedStatementIsResetForEachUse) {
  ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES ('a', 'A'), ('b', 'B')").has_value());
  auto first = conn_.prepare_cached("SELECT v FROM t WHERE k = ?1");
  (*first)->bind(1, "a");
  ASSERT_TRUE((*first)->step().value());
  auto again = conn_.prepare_cached("SELECT v FROM t WHERE k = ?1");
  EXPECT_EQ(*first, *again);
  (*again)->bind(1, "b");
  ASSERT_TRUE((*again)->step().value());
  EXPECT_EQ((*again)->column_text(0), "B");
}

TEST(PlaceholdersTest, NumbersEachParameter) {
  EXPECT_EQ(placeholders(0), "");
  EXPECT_EQ(placeholders(3), "?1, ?2, ?3");
}

}  // namespace
}  // namespace corvanta::db::sqlite_test
