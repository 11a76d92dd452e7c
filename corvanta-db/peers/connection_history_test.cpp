/*
 * Runs the connection history against a fresh test database for each case, writing through
 * record_connection or raw SQL and reading back through the same query a listing would use. Raw
 * inserts supply column values that record_connection would not write, and a hand-driven clock
 * makes the stored times exact.
 */
#include "corvanta-db/peers/connection_history.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvanta-db/db_testing.hpp"

namespace corvanta::db::connection_history_test {
namespace {

// What the history command shows: the ten most recently used entries.
std::vector<nlohmann::json> history(TestDatabase& db) {
  std::vector<nlohmann::json> entries;
  auto conn = db.pool().get();
  if (!conn) return entries;
  auto stmt = (*conn)->prepare("SELECT * FROM connection_history ORDER BY last_used DESC LIMIT ?1");
  if (!stmt) return entries;
  stmt->bind(1, 10);
  while (auto entry = connection_history_row(*stmt)) entries.push_back(std::move(*entry));
  return entries;
}

TEST(ConnectionHistoryTest, UsesAreCountedAndOnlyANonEmptyNameReplacesTheLabel) {
  TestDatabase db;
  struct Step {
    const char* name;
    const char* stored_name;
  };
  // The steps act on one row in turn, so each expected label depends on the steps before it: the
  // third passes "" and still finds "Home".
  const Step steps[] = {{"", ""}, {"Home", "Home"}, {"", "Home"}, {"Work", "Work"}};
  int64_t uses = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(uses);
    db.clock().advance_seconds(2);
    record_connection(db.pool(), "example.org", 4242, s.name);
    ++uses;
    const auto entries = history(db);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["name"], s.stored_name);
    EXPECT_EQ(entries[0]["times_used"], uses);
    EXPECT_EQ(entries[0]["last_used"], db.clock().now_timestamp());
  }
  // Four steps of 2 seconds from a start of 1700000000 give 1700000008, and id 1 shows that the
  // later uses updated the first row.
  EXPECT_EQ(history(db)[0].dump(),
            R"({"host":"example.org","id":1,"last_used":1700000008.0,"name":"Work","port":4242,"times_used":4})");
}

TEST(ConnectionHistoryTest, HostAndPortAreComparedExactly) {
  TestDatabase db;
  for (const char* host : {"example.org", "Example.org", " example.org", "example.org"}) {
    record_connection(db.pool(), host, 4242, "");
  }
  // Another port makes another row. The first host was used twice on 4242, hence x2, while the
  // capitalised and the space-led spellings each count on their own.
  record_connection(db.pool(), "example.org", 4243, "");
  EXPECT_EQ(db.query_text("SELECT group_concat(host || ':' || port || 'x' || times_used, '|') FROM "
                          "(SELECT * FROM connection_history ORDER BY id)"),
            "example.org:4242x2|Example.org:4242x1| example.org:4242x1|example.org:4243x1");
}

TEST(ConnectionHistoryTest, HistoryShowsTheTenNewestFirst) {
  TestDatabase db;
  for (int i = 0; i < 12; ++i) {
    db.clock().advance_seconds(1);
    record_connection(db.pool(), "host" + std::to_string(i), 4242, "");
  }
  std::vector<std::string> hosts;
  for (const auto& entry : history(db)) hosts.push_back(entry["host"]);
  // Twelve hosts are stored one second apart and the limit is ten, so host0 and host1, the oldest,
  // drop out.
  EXPECT_EQ(hosts, (std::vector<std::string>{"host11", "host10", "host9", "host8", "host7", "host6", "host5",
                                             "host4", "host3", "host2"}));
}

TEST(ConnectionHistoryTest, OddRowsTakeFallbacksOrAreLeftOut) {
  TestDatabase db;
  // Rows b, c and d are left out for a text port, a blob host and a text time. Row a falls back
  // for its NULL name and count, row e for a blob name and a text count. The value 1e999 overflows
  // to infinity, which sorts first and is dumped as null.
  db.exec("INSERT INTO connection_history (host, port, name, last_used, times_used) VALUES "
          "('a', 1, NULL, 90, NULL), ('b', 'http', 'n', 80, 1), (x'63', 3, 'n', 70, 1), ('d', 4, 'n', 'then', 1), "
          "('e', 5, x'41', 1e999, 'many')");
  EXPECT_EQ(nlohmann::json(history(db)).dump(),
            R"([{"host":"e","id":5,"last_used":null,"name":"","port":5,"times_used":1},)"
            R"({"host":"a","id":1,"last_used":90.0,"name":"","port":1,"times_used":1}])");
}

TEST(ConnectionHistoryTest, TextOfAnySizeAndContentRoundTripsAndAnUnreachableDatabaseIsIgnored) {
  TestDatabase db;
  using namespace std::string_literals;
  // The s suffix keeps the text after the embedded zero byte, which a plain C string would cut
  // off.
  const std::string odd = std::string(100'000, 'h') + "'); DROP TABLE connection_history; --\0🙂"s;
  record_connection(db.pool(), odd, 65535, odd);
  ExhaustedPool exhausted(db);
  // Had this write got through, the label would be "other" and the count 2; the next one would add
  // a second row.
  record_connection(exhausted.pool(), odd, 65535, "other");
  record_connection(exhausted.pool(), "new", 1, "");
  const auto entries = history(db);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["host"], odd);
  EXPECT_EQ(entries[0]["name"], odd);
  EXPECT_EQ(entries[0]["times_used"], 1);
}

}  // namespace
}  // namespace corvanta::db::connection_history_test
