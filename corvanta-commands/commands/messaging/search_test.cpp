/*
 * Runs the search command against a fixture database and compares the ids or timestamps it
 * answers. Rows are inserted straight into the messages table, then searched through the command
 * wrapper, so argument decoding, the identity filter and the ordering are all exercised. Separate
 * tests steer the search into the full-text path, its two ways of finding older-stored matches,
 * the substring fallback and the early return for short queries.
 */
#include "corvanta-commands/commands/messaging/search.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "corvanta-commands/commands/messaging/conversations.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::search_test {
namespace {

using nlohmann::json;

// The identity activated by the fixture and the default owner in message(); the two must agree, or
// the identity filter would hide the rows.
constexpr const char* kOwner = "0123456789abcdef0123456789abcdef";
constexpr const char* kOwnerLxmf = "fedcba9876543210fedcba9876543210";

class SearchTest : public ::testing::Test {
 protected:
  explicit SearchTest(harness::RuntimeFixtureOptions options = {}) : fx_(std::move(options)) {
    fx_.activate_identity(kOwner, kOwnerLxmf);
  }

  json search(const json& args) {
    // Shared with the callback, so the slot stays alive for as long as the callback does.
    auto answer = std::make_shared<std::optional<Answer>>();
    CommandWrapper wrapper;
    for (auto& w : conversation_commands()) {
      if (w.name == "api_search_messages") wrapper = std::move(w);
    }
    fx_.run(wrapper.run_task(CommandContext{fx_.state_ptr()}, args.dump(),
                             [answer](Answer given) { *answer = std::move(given); }));
    // A missing answer and a refusal both become this string, which cannot be mistaken for a list
    // of messages.
    if (!answer->has_value() || !(*answer)->resolved) return json("rejected");
    return json::parse((*answer)->json);
  }
  std::vector<std::string> ids(const json& found) {
    std::vector<std::string> out;
    for (const auto& m : found) out.push_back(m["id"]);
    return out;
  }
  void message(const std::string& id, const std::string& content, double timestamp, const std::string& title = "",
               const std::string& identity = kOwner) {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare(
        "INSERT INTO messages (id, source, destination, content, title, timestamp, state, direction, identity_id) "
        "VALUES (?1, 'aa', 'bb', ?2, ?3, ?4, 'read', 'inbound', ?5)");
    stmt->bind(1, id).bind(2, content).bind(3, title).bind(4, timestamp).bind(5, identity);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(stmt->run());
  }

  harness::RuntimeFixture fx_;
};

TEST_F(SearchTest, APhraseMatchesInOrderAndItsOperatorsAreText) {
  message("comma", "Hello, world!", 1);
  message("title", "nothing here", 2, "hello world");
  message("reversed", "world hello", 3);
  message("between", "hello big world", 4);
  message("foreign", "hello world", 5, "", "another identity");
  message("quoted", R"(they say "hi" twice)", 6);
  message("or", "a OR b", 7);
  message("ab", "a b", 8);
  message("star", "a star here", 9);
  message("stars", "many stars", 10);
  message("accent", "é", 11);
  struct Case {
    std::string q;
    std::vector<std::string> found;  // newest first
  };
  // "reversed" and "between" hold both words but not as a phrase, and "foreign" belongs to another
  // identity. Read as an operator, OR would also find "ab", and the star would also find "stars".
  const std::vector<Case> cases = {
      {"hello world", {"title", "comma"}},
      {"  HELLO   world ", {"title", "comma"}},
      {R"(say "hi")", {"quoted"}},
      {"a OR b", {"or"}},
      {"star*", {"star"}},
      {"content: hello", {}},
      {"NEAR(hello world)", {}},
      {"é", {"accent"}},
      {"zebra", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(search({{"q", c.q}})), c.found) << c.q;
}

TEST_F(SearchTest, MoreThanFiftyMatchesGiveTheNewestFiftyWhateverTheStoringOrder) {
  // Stored out of time order, so that rows stored early can be among the newest.
  std::vector<double> times;
  for (int i = 0; i < 180; ++i) {
    // 37 and 180 share no factor, so each time from 0 to 179 occurs once. Row 107 gets 3959 % 180
    // = 179, the newest time, yet lies outside the 50 rows stored last.
    const double t = (i * 37) % 180;
    times.push_back(t);
    message("m" + std::to_string(i), "orchard " + std::to_string(i), t);
  }
  // Stored last but oldest: it is among the first 50 hits by rowid and has to be pushed out by
  // older-stored, newer matches.
  message("late-but-old", "orchard", -5);
  std::sort(times.begin(), times.end(), std::greater<>());
  // The first 50 hits reach back to m131, 49 rows before the end, so the first pass walks the time
  // index. The 4100 filler rows raise that distance to 4149, above kTimeWalkRows, and the second
  // pass walks the remaining matches instead.
  for (const bool many_rows_after : {false, true}) {
    SCOPED_TRACE(many_rows_after ? "thousands of rows stored after the matches" : "matches stored last");
    if (many_rows_after) {
      fx_.exec(std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4100) "
                           "INSERT INTO messages (id, source, destination, content, title, timestamp, state, "
                           "direction, identity_id) SELECT 'f' || i, 'aa', 'bb', 'filler', '', 1000 + i, 'read', "
                           "'inbound', '") + kOwner + "' FROM n");
    }
    const json found = search({{"q", "orchard"}});
    ASSERT_EQ(found.size(), 50u);
    for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i]["timestamp"], times[i]) << i;
    EXPECT_FALSE(found[0].contains("reactions"));
  }
}

class ShortQueryTest : public SearchTest {
 protected:
  // With a single connection, holding it makes the next pool.get() fail after 50 ms.
  ShortQueryTest() : SearchTest({.db_connections = 1, .connection_timeout = std::chrono::milliseconds(50)}) {}
};

TEST_F(ShortQueryTest, ShortQueriesAnswerAtOnceWithoutTheDatabase) {
  (void)search({{"q", "warm the identity cache"}});
  // Taken after the warming search, which may need the connection itself, and held until the test
  // ends.
  auto held = fx_.db().get();
  ASSERT_TRUE(held);
  base::log::Capture logs;
  // Missing, null, empty, and one letter once trimmed: each stays below the two-byte minimum.
  for (const json& args : {json::object(), json{{"q", nullptr}}, json{{"q", ""}}, json{{"q", "  a \n"}}}) {
    EXPECT_EQ(search(args), json::array()) << args;
  }
  EXPECT_EQ(logs.count("search_messages: pool.get() failed"), 0u);
  // Two bytes are enough to search; the failed connection is logged, but the answer is still an
  // empty list.
  EXPECT_EQ(search({{"q", "ab"}}), json::array());
  EXPECT_EQ(logs.count("search_messages: pool.get() failed"), 1u) << "a real query needs a connection";
  EXPECT_EQ(search({{"q", 5}}), json("rejected"));
}

TEST_F(SearchTest, WithoutTheIndexASubstringScanWithLikeWildcards) {
  message("abc", "xxabcxx", 1);
  message("upper", "ABC", 2);
  message("percent", "100% sure", 3);
  message("accent-upper", "Ébène", 4);
  message("foreign", "abc", 5, "", "another identity");
  // Without this table the MATCH statement cannot be prepared, so full_text_hits gives nothing and
  // substring_hits takes over.
  fx_.exec("DROP TABLE messages_fts");
  struct Case {
    std::string q;
    std::vector<std::string> found;
  };
  // "_" stands for one character, so "a_c" finds both spellings; "%" spans any run, so "0%s"
  // matches from the last zero of "100% sure" to its "s".
  const std::vector<Case> cases = {
      {"a_c", {"upper", "abc"}},
      {"abc", {"upper", "abc"}},
      {"0%s", {"percent"}},
      {"ébène", {}},  // LIKE folds ASCII letters only
      {"Ébène", {"accent-upper"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(search({{"q", c.q}})), c.found) << c.q;
}

TEST(FtsPhrase, QuotesAreDoubledInsideOneString) {
  // The two inner quotes become four and the outer pair is added, so 8 characters grow to 12.
  EXPECT_EQ(fts_phrase(R"(say "hi")"), R"("say ""hi""")");
  EXPECT_EQ(fts_phrase("a OR b*"), R"("a OR b*")");
}

}  // namespace
}  // namespace corvanta::commands::search_test
