#include "corvanta-commands/commands/system/statistics.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-db/log_targets.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::statistics_test {
namespace {

using nlohmann::json;

const std::string kMine = "11111111111111111111111111111111";
const std::string kOther = "22222222222222222222222222222222";

class StatisticsTest : public ::testing::Test {
 protected:
  // One message row; `content` and `timestamp` are SQL expressions.
  void message(const std::string& id, const std::string& identity, const std::string& source,
               const std::string& direction, const std::string& state, const std::string& timestamp,
               const std::string& content = "'hi'") {
    fx_.exec("INSERT INTO messages (id, source, destination, content, timestamp, state, direction, identity_id) "
             "VALUES ('" + id + "', '" + source + "', 'me', " + content + ", " + timestamp + ", '" + state + "', '" +
             direction + "', '" + identity + "')");
  }
  void contact(const std::string& dest, const std::string& identity, const std::string& name) {
    fx_.exec("INSERT INTO contacts (dest_hash, identity_id, display_name) VALUES ('" + dest + "', '" + identity +
             "', " + name + ")");
  }
  json unread() { return commands_.ok("api_unread_count", "{}"); }

  harness::RuntimeFixture fx_;
  testing::CommandCaller commands_{fx_, statistics_commands()};
};

TEST_F(StatisticsTest, DatabaseStatsCountEveryIdentitysRows) {
  EXPECT_EQ(commands_.ok("api_database_stats", "{}"), (json{{"connection_history", 0}, {"contacts", 0}, {"messages", 0}}));
  message("m1", kMine, "aa", "inbound", "received", "1");
  message("m2", kOther, "bb", "outbound", "sent", "2");
  message("m3", "", "cc", "inbound", "read", "3");
  contact("aa", kMine, "'Ann'");
  contact("aa", kOther, "NULL");
  fx_.exec("INSERT INTO connection_history (host, port, last_used) VALUES ('127.0.0.1', 4242, 1)");
  EXPECT_EQ(commands_.ok("api_database_stats", "{}"), (json{{"connection_history", 1}, {"contacts", 2}, {"messages", 3}}));
  // A missing table counts 0; the others still count.
  fx_.exec("DROP TABLE connection_history");
  EXPECT_EQ(commands_.ok("api_database_stats", "{}"), (json{{"connection_history", 0}, {"contacts", 2}, {"messages", 3}}));
}

TEST_F(StatisticsTest, UnreadCountsOnlyTheActiveIdentitysUnreadInboundMessages) {
  fx_.activate_identity(kMine, "ffffffffffffffffffffffffffffffff");
  // 300 characters, one in three two bytes long.
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "a\u00e9b";
  message("a1", kMine, "aa", "inbound", "received", "100");
  message("a2", kMine, "aa", "inbound", "delivered", "300", "'" + long_text + "'");
  message("a3", kMine, "aa", "inbound", "read", "400");
  message("b1", kMine, "bb", "inbound", "received", "200", "NULL");
  message("c1", kMine, "cc", "inbound", "received", "1e999");
  message("d1", kMine, "dd", "outbound", "sent", "500");
  message("e1", kOther, "ee", "inbound", "received", "600");
  message("f1", kMine, "ff", "inbound", "read", "700");
  contact("aa", kMine, "'Ann'");
  contact("bb", kOther, "'Bo, not mine'");
  contact("cc", kMine, "NULL");
  fx_.state().app_foreground->store(false);

  std::string preview;
  for (int i = 0; i < 40; ++i) preview += "a\u00e9b";
  EXPECT_EQ(unread(), (json{{"ble_peer_count", 0},
                            {"count", 4},
                            {"foreground", false},
                            {"senders",
                             {{{"count", 1}, {"display_name", nullptr}, {"hash", "cc"}, {"preview", "hi"}, {"timestamp", nullptr}},
                              {{"count", 2}, {"display_name", "Ann"}, {"hash", "aa"}, {"preview", preview}, {"timestamp", 300.0}},
                              {{"count", 1}, {"display_name", nullptr}, {"hash", "bb"}, {"preview", ""}, {"timestamp", 200.0}}}}}));
}

TEST_F(StatisticsTest, WithoutAnActiveIdentityNoQueryRunsAndTheLiveFlagsAreReported) {
  message("a1", kMine, "aa", "inbound", "received", "1");
  fx_.exec("ALTER TABLE messages RENAME TO messages_gone");
  base::log::ScopedLevel level(db::kDbLogTarget, base::log::Level::warn);
  base::log::Capture capture;
  for (const bool foreground : {true, false}) {
    fx_.state().app_foreground->store(foreground);
    EXPECT_EQ(unread(), (json{{"ble_peer_count", 0}, {"count", 0}, {"foreground", foreground}, {"senders", json::array()}}));
  }
  EXPECT_EQ(capture.count("get_unread_breakdown: prepare failed"), 0u);
  // With one, the failing statement is logged and answered as no senders.
  fx_.activate_identity(kMine, "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(unread()["senders"], json::array());
  EXPECT_EQ(capture.count("get_unread_breakdown: prepare failed"), 1u);
}

TEST(FirstCharactersTest, CutsAtCharactersNotBytes) {
  struct Case {
    std::string text;
    size_t chars;
    std::string cut;
  };
  const std::vector<Case> cases = {
      {"", 120, ""},
      {"abc", 2, "ab"},
      {"\u00e9\u4e2d\U0001F600x", 3, "\u00e9\u4e2d\U0001F600"},
      {"abc", 0, ""},
      {"ab", 5, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_characters(c.text, c.chars), c.cut) << c.text;
}

}  // namespace
}  // namespace corvanta::commands::statistics_test
