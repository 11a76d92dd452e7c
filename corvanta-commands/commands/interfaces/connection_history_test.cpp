/*
 * Calls the two history commands by name with JSON text, as a client would, on a fixture with a
 * real database. Rows are put in with plain SQL, so the tests can also store values that the
 * listing has to leave out.
 */
#include "corvanta-commands/commands/interfaces/connection_history.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "corvanta-commands/commands/calling_testing.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace {

using nlohmann::json;

class ConnectionHistory : public ::testing::Test {
 protected:
  // `values` is SQL text: one or more parenthesised rows in the column order named below. A failed
  // ASSERT ends this helper, not the test that called it.
  void insert(const std::string& values) {
    auto conn = fx_.db().get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec("INSERT INTO connection_history (id, host, port, name, last_used, times_used) "
                                 "VALUES " + values));
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns json.
  json listed() {
    const auto answer = commands_.call("api_connection_history", "{}");
    EXPECT_TRUE(answer.resolved) << answer.json;
    return json::parse(answer.json);
  }
  std::vector<int64_t> ids(const json& rows) {
    std::vector<int64_t> out;
    for (const auto& row : rows) out.push_back(row["id"]);
    return out;
  }

  // Declared before commands_, which is built from it: members are initialised in declaration
  // order.
  harness::RuntimeFixture fx_;
  testing::CommandCaller commands_{fx_, connection_history_commands()};
};

TEST_F(ConnectionHistory, ListsTheTenLatestNewestFirstAndLeavesOutUnreadableRows) {
  EXPECT_EQ(listed(), json::array());
  // Row i gets last_used 1000 + i, so row 12 is the newest and the limit of ten drops rows 1 and
  // 2.
  for (int i = 1; i <= 12; ++i)
    insert("(" + std::to_string(i) + ", 'h" + std::to_string(i) + "', " + std::to_string(4000 + i) + ", 'n', " +
           std::to_string(1000 + i) + ", 2)");
  const auto rows = listed();
  EXPECT_EQ(ids(rows), (std::vector<int64_t>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3}));
  EXPECT_EQ(rows[0], (json{{"id", 12}, {"host", "h12"}, {"port", 4012}, {"name", "n"}, {"last_used", 1012.0},
                           {"times_used", 2}}));

  // A NULL name lists as ""; a NULL host (a table written by another program) or a text
  // last_used is left out, the rest listed.
  {
    auto conn = fx_.db().get();
    ASSERT_TRUE(conn);
    // The rebuilt table has no NOT NULL on host or name, so the NULLs below can be stored. The
    // copy goes by column position, so the new table must keep the old column order.
    ASSERT_TRUE((*conn)->exec("ALTER TABLE connection_history RENAME TO old_history; "
                              "CREATE TABLE connection_history (id INTEGER PRIMARY KEY, host TEXT, port INTEGER, "
                              "name TEXT DEFAULT '', last_used REAL, times_used INTEGER DEFAULT 1); "
                              "INSERT INTO connection_history SELECT * FROM old_history; DROP TABLE old_history;"));
  }
  insert("(20, 'null-name', 1, NULL, 5000, 1)");
  insert("(21, NULL, 2, 'x', 4900, 1)");
  // SQLite keeps 'soon' as text in a REAL column and sorts text above numbers, so this row comes
  // first in the descending query. Row 20 can lead the list only if the unreadable row is skipped
  // without ending the read.
  insert("(22, 'text-time', 3, 'x', 'soon', 1)");
  const auto mixed = listed();
  ASSERT_FALSE(mixed.empty());
  EXPECT_EQ(mixed[0]["id"], 20);
  EXPECT_EQ(mixed[0]["name"], "");
  for (const auto& row : mixed) {
    EXPECT_NE(row["id"], 21);
    EXPECT_NE(row["id"], 22);
  }
}

TEST_F(ConnectionHistory, DeleteRemovesOnlyItsRowAndAnswersNull) {
  insert("(1, 'a', 1, 'a', 10, 1), (2, 'b', 2, 'b', 20, 1)");
  // Id 1 exists and 99 does not; both must answer null and leave row 2 alone.
  for (const int64_t id : {1, 99}) {
    const auto answer = commands_.call("api_delete_connection_history", json{{"id", id}}.dump());
    ASSERT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(json::parse(answer.json), nullptr);
    EXPECT_EQ(ids(listed()), std::vector<int64_t>{2});
  }
  // Row 2 still exists, so an id of "2" or 2.5 that was loosely converted to 2 would delete it and
  // fail the last check.
  for (const std::string args : {R"({"id": "2"})", R"({"id": 2.5})", R"({})", R"({"id": null})"}) {
    SCOPED_TRACE(args);
    const auto refused = commands_.call("api_delete_connection_history", args);
    ASSERT_FALSE(refused.resolved);
    EXPECT_TRUE(json::parse(refused.json).is_string()) << "refused by the frame";
  }
  EXPECT_EQ(ids(listed()), std::vector<int64_t>{2});
}

}  // namespace
}  // namespace corvanta::commands
