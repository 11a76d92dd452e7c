/*
 * Checks the session and action store against a SQLite database that each test creates for itself.
 * Most tests write and read through the public functions, and use raw SQL to plant rows or to see
 * exactly what was stored. Literal SELECT statements feed the row mappers values that a table
 * might refuse. The later tests use several connections or a pool with none free, to check
 * numbering between writers, statement reset and behaviour without a connection. Two small
 * builders fill the rows, with "me" as the identity throughout.
 */
#include "corvanta-db/app_sessions.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include "corvanta-db/db_testing.hpp"

namespace corvanta::db::app_sessions_test {
namespace {

// What is not set keeps the struct's defaults: version 1, empty metadata, nothing unread and
// creation time 0. The last action time is a parameter because lists are sorted by it.
AppSessionRow session(std::string id, std::string contact, double last_action_at) {
  AppSessionRow row;
  row.session_id = std::move(id);
  row.identity_id = "me";
  row.app_id = "chess";
  row.contact_hash = std::move(contact);
  row.initiator = "me";
  row.status = "active";
  row.last_action_at = last_action_at;
  return row;
}

// `num` matters only to save_app_action; an append replaces it with its own count.
AppActionRow action(std::string session_id, int64_t num, std::string command = "move") {
  return {.session_id = std::move(session_id),
          .identity_id = "me",
          .action_num = num,
          .command = std::move(command),
          .payload_json = R"({"m":"e4"})",
          .sender = "me",
          .timestamp = 10.5};
}

std::vector<nlohmann::json> stored_actions(TestDatabase& db, std::string_view session_id) {
  auto conn = db.pool().get();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(conn.has_value());
  // Sorted by number, so the result does not depend on the order in which actions were stored. The
  // mapper reads by position, which is why all columns are selected.
  auto stmt = (*conn)->prepare("SELECT * FROM app_actions WHERE session_id = ?1 AND identity_id = 'me' "
                               "ORDER BY action_num ASC");
  EXPECT_TRUE(stmt.has_value());
  stmt->bind(1, session_id);
  std::vector<nlohmann::json> out;
  while (auto record = app_action_row_to_json(*stmt)) out.push_back(std::move(*record));
  return out;
}

// Maps the first row of a literal SELECT, so columns can hold what the table would refuse.
std::optional<nlohmann::json> map_session_select(TestDatabase& db, const std::string& select) {
  auto conn = db.pool().get();
  EXPECT_TRUE(conn.has_value());
  // The SELECT must yield the twelve session columns in table order, since the mapper finds them
  // by position.
  auto stmt = (*conn)->prepare(select);
  EXPECT_TRUE(stmt.has_value()) << stmt.error().message;
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row);
  return app_session_row_to_json(*stmt);
}

TEST(AppSessionsTest, MetadataIsParsedAndGameKeysAreLiftedFromObjectsOnly) {
  struct Case {
    const char* name;
    const char* metadata_text;
    // Expected under the record's own `metadata` key, where the parsed value stays whole.
    nlohmann::json metadata;
    nlohmann::json lifted;  // expected top-level game keys
  };
  // In the first case `board` shows up as `state`, and `colour` is not lifted since it is no game
  // key. Broken JSON and trailing text both read as {}. The array and the string are valid JSON
  // and are kept, but nothing is lifted from them, although one contains a `turn` key and the
  // other is the word itself.
  const Case cases[] = {
      {"object", R"({"board":[1,0],"turn":"me","colour":"white"})",
       {{"board", {1, 0}}, {"turn", "me"}, {"colour", "white"}},
       {{"state", {1, 0}}, {"turn", "me"}}},
      {"white space around", " \n{\"fen\":\"8/8\",\"in_check\":false} \t", {{"fen", "8/8"}, {"in_check", false}},
       {{"fen", "8/8"}, {"in_check", false}}},
      {"not json", "{board", nlohmann::json::object(), nlohmann::json::object()},
      {"trailing text", "{} x", nlohmann::json::object(), nlohmann::json::object()},
      {"array", R"([{"turn":"me"}])", nlohmann::json::array({{{"turn", "me"}}}), nlohmann::json::object()},
      {"string", R"("turn")", "turn", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, because every case inserts the same session key.
    TestDatabase db;
    auto conn = db.pool().get();
    ASSERT_TRUE(conn.has_value());
    // The columns left out here are expected back with the values listed below, such as "pending"
    // for the status.
    auto insert = (*conn)->prepare(
        "INSERT INTO app_sessions (session_id, identity_id, app_id, contact_hash, metadata) "
        "VALUES ('s', 'me', 'chess', 'peer', ?1)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind(1, c.metadata_text).run().has_value());

    auto record = get_app_session(db.pool(), "s", "me");
    ASSERT_TRUE(record.has_value());
    // The whole record is compared, so an unexpected extra key fails the test as well as a missing
    // one.
    nlohmann::json expected = {{"game_id", "s"},     {"session_id", "s"},    {"identity_id", "me"},
                               {"my_lxmf_hash", "me"}, {"app_id", "chess"},  {"app_version", 1},
                               {"contact_hash", "peer"}, {"initiator", ""},  {"challenger", ""},
                               {"status", "pending"}, {"metadata", c.metadata}, {"unread", 0},
                               {"created_at", 0.0},   {"updated_at", 0.0},  {"last_action_at", 0.0}};
    expected.update(c.lifted);
    EXPECT_EQ(*record, expected);
  }
}

TEST(AppSessionsTest, UnreadableColumnsGiveDefaultsOrFailTheRow) {
  struct Case {
    const char* name;
    std::string select;
    std::optional<nlohmann::json> expected_subset;  // nothing: the row fails
  };
  // c3 opens a two-byte UTF-8 sequence, but 28 cannot continue one, so the text is invalid.
  const std::string bad_utf8 = "CAST(x'c328' AS TEXT)";
  // In the row of wrong types nothing is converted from text: '3' as unread gives 0 and '7' as a
  // time gives 0.0. The version 1.5 is not an integer and falls back to 1. The integer 5 is a
  // valid time and becomes 5.0, while 9e999 overflows to infinity and becomes null. The last four
  // rows each spoil one required column, so no record is expected.
  const Case cases[] = {
      {"nulls give defaults",
       "SELECT 's', NULL, 'chess', NULL, 'peer', NULL, NULL, NULL, NULL, NULL, NULL, NULL",
       nlohmann::json{{"identity_id", ""}, {"my_lxmf_hash", ""}, {"app_version", 1}, {"initiator", ""},
                      {"challenger", ""}, {"status", "pending"}, {"metadata", nlohmann::json::object()},
                      {"unread", 0}, {"created_at", 0.0}, {"updated_at", 0.0}, {"last_action_at", 0.0}}},
      {"wrong types", "SELECT 's', 'me', 'chess', 1.5, 'peer', 7, x'00', '{}', '3', 5, '7', 9e999",
       nlohmann::json{{"app_version", 1}, {"initiator", ""}, {"status", "pending"}, {"unread", 0},
                      {"created_at", 5.0}, {"updated_at", 0.0}, {"last_action_at", nullptr}}},
      {"bad utf-8 in optional text", "SELECT 's', " + bad_utf8 + ", 'chess', 2, 'peer', " + bad_utf8 +
                                         ", 'x', " + bad_utf8 + ", -4, 1.25, 0, 0",
       nlohmann::json{{"identity_id", ""}, {"initiator", ""}, {"app_version", 2},
                      {"metadata", nlohmann::json::object()}, {"unread", -4}, {"created_at", 1.25}}},
      {"null session id", "SELECT NULL, 'me', 'chess', 1, 'peer', '', '', '{}', 0, 0, 0, 0", std::nullopt},
      {"bad utf-8 session id", "SELECT " + bad_utf8 + ", 'me', 'chess', 1, 'peer', '', '', '{}', 0, 0, 0, 0",
       std::nullopt},
      {"null app id", "SELECT 's', 'me', NULL, 1, 'peer', '', '', '{}', 0, 0, 0, 0", std::nullopt},
      {"blob contact", "SELECT 's', 'me', 'chess', 1, x'70', '', '', '{}', 0, 0, 0, 0", std::nullopt},
  };
  // One database serves all cases, since the literal SELECTs read no table.
  TestDatabase db;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = map_session_select(db, c.select);
    ASSERT_EQ(record.has_value(), c.expected_subset.has_value());
    if (!record) continue;
    // Only the listed keys are compared; the other fields of the record are not checked here.
    for (const auto& [key, value] : c.expected_subset->items()) EXPECT_EQ((*record)[key], value) << key;
  }
}

TEST(AppSessionsTest, ListFiltersByIdentityAndContactLatestFirstAndSkipsUnreadableRows) {
  TestDatabase db;
  // Stored with times 10, 30 and 20, so neither insertion order nor its reverse passes for latest
  // first.
  upsert_app_session(db.pool(), session("old", "c1", 10));
  upsert_app_session(db.pool(), session("new", "c1", 30));
  upsert_app_session(db.pool(), session("mid", "c2", 20));
  // Has the same contact and a later time than the three above, so it would head the list if the
  // identity were not filtered.
  AppSessionRow other = session("theirs", "c1", 40);
  other.identity_id = "someone else";
  upsert_app_session(db.pool(), other);
  // The contact holds the bytes of "c1", but as a blob, which cannot be read as text. Its time of
  // 50 would put it first, so the test shows that one bad row is passed over without ending the
  // list.
  db.exec("INSERT INTO app_sessions (session_id, identity_id, app_id, contact_hash, last_action_at) "
          "VALUES ('blob', 'me', 'chess', x'6331', 50)");

  struct Case {
    const char* name;
    std::optional<std::string_view> contact;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"all of the identity", std::nullopt, {"new", "mid", "old"}},
      {"one contact", "c1", {"new", "old"}},
      {"unknown contact", "nobody", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const auto& record : list_app_sessions(db.pool(), "me", c.contact)) ids.push_back(record["session_id"]);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(AppSessionsTest, UpsertReplacesTheWholeRowAndKeepsAnyText) {
  TestDatabase db;
  // Quotes, a comment mark, a backslash, an emoji and 100,000 more characters: the text comes back
  // unchanged only if it is bound as a value and not spliced into the SQL.
  const std::string odd = "x'); DROP TABLE app_sessions; --\"\\ 🙂" + std::string(100'000, 'z');
  AppSessionRow row = session(odd, odd, 5);
  row.metadata = {{"b", nlohmann::json::array({true, nullptr})}, {"a", 1}, {odd, odd}};
  upsert_app_session(db.pool(), row);

  row.status = "finished";
  row.unread = 3;
  // Above 2147483647, the largest signed 32-bit number, so a narrower conversion on the way in or
  // out would show.
  row.app_version = 4'000'000'000u;
  // Shares only the key `a` with the first map, so a merge would leave `b` behind.
  row.metadata = {{"winner", "me"}, {"a", 1.5}};
  upsert_app_session(db.pool(), row);

  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM app_sessions"), 1);
  // The keys come out in sorted order because the JSON object is kept in an ordered map.
  EXPECT_EQ(db.query_text("SELECT metadata FROM app_sessions"), R"({"a":1.5,"winner":"me"})");
  auto record = get_app_session(db.pool(), odd, "me");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["session_id"], odd);
  EXPECT_EQ((*record)["contact_hash"], odd);
  EXPECT_EQ((*record)["status"], "finished");
  EXPECT_EQ((*record)["unread"], 3);
  EXPECT_EQ((*record)["app_version"], 4'000'000'000LL);
  EXPECT_EQ((*record)["winner"], "me");
  EXPECT_EQ((*record)["last_action_at"], 5.0);
  // The identity is part of the key: the same session id under another identity is not found.
  EXPECT_EQ(get_app_session(db.pool(), odd, "other"), std::nullopt);

  // Text that is not UTF-8 cannot go into JSON: it is replaced instead of failing the write.
  AppSessionRow bad = session("bad", "c", 1);
  // The byte ff cannot occur in UTF-8; the stored text holds U+FFFD in its place, which is EF BF
  // BD in UTF-8.
  bad.metadata = {{"k", std::string("\xff", 1)}};
  upsert_app_session(db.pool(), bad);
  EXPECT_EQ(db.query_text("SELECT metadata FROM app_sessions WHERE session_id = 'bad'"), "{\"k\":\"\xEF\xBF\xBD\"}");
}

TEST(AppSessionsTest, DeleteRemovesTheSessionWithItsActionsOnly) {
  TestDatabase db;
  upsert_app_session(db.pool(), session("s1", "c", 1));
  // Shares identity and contact with the first session, so only the session id can keep it from
  // being deleted.
  upsert_app_session(db.pool(), session("s2", "c", 2));
  for (int64_t n = 0; n < 3; ++n) ASSERT_TRUE(save_app_action(db.pool(), action("s1", n)).has_value());
  ASSERT_TRUE(save_app_action(db.pool(), action("s2", 0)).has_value());

  delete_app_session(db.pool(), "s1", "me");
  EXPECT_EQ(get_app_session(db.pool(), "s1", "me"), std::nullopt);
  EXPECT_EQ(count_app_actions(db.pool(), "s1", "me"), 0);
  EXPECT_TRUE(get_app_session(db.pool(), "s2", "me").has_value());
  EXPECT_EQ(count_app_actions(db.pool(), "s2", "me"), 1);
}

TEST(AppSessionsTest, ActionsReadBackInOrderWithEnvelopesAndATakenNumberIsRefused) {
  TestDatabase db;
  // Contains zero bytes, so a value handled as C text would be cut short; the hex check below
  // would show it.
  const std::vector<uint8_t> envelope = {0x93, 0x00, 0xff, 0x00};
  // Number 1 is stored before number 0, so the order read back must come from the numbers.
  ASSERT_TRUE(save_app_action(db.pool(), action("s", 1, "draw_offer"), envelope).has_value());
  ASSERT_TRUE(save_app_action(db.pool(), action("s", 0)).has_value());

  // A different command under a taken number; the check of `draw_offer` at the end proves that the
  // stored action was not replaced.
  auto refused = save_app_action(db.pool(), action("s", 1, "resign"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "save_app_action: action 1 already stored for this session");

  EXPECT_EQ(count_app_actions(db.pool(), "s", "me"), 2);
  EXPECT_EQ(count_app_actions(db.pool(), "unknown", "me"), 0);
  EXPECT_EQ(db.query_text("SELECT hex(envelope_mp) FROM app_actions WHERE action_num = 1"), "9300FF00");
  // An action saved without an envelope holds NULL in that column.
  EXPECT_EQ(db.query_int("SELECT envelope_mp IS NULL FROM app_actions WHERE action_num = 0"), 1);
  const nlohmann::json first = {{"session_id", "s"}, {"identity_id", "me"}, {"action_num", 0},
                                {"command", "move"},  {"payload", {{"m", "e4"}}}, {"sender", "me"},
                                {"timestamp", 10.5}};
  auto actions = stored_actions(db, "s");
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0], first);
  EXPECT_EQ(actions[1]["command"], "draw_offer");
}

TEST(AppSessionsTest, ActionCursorSkipsUnreadableRows) {
  TestDatabase db;
  auto conn = db.pool().get();
  ASSERT_TRUE(conn.has_value());
  // The first row has no identity and a broken payload, and both get defaults. The next four each
  // lack one required value: the session id, an integer number (it is the text '2'), the sender
  // and a numeric time. The last row is readable, and its payload is an array.
  auto stmt = (*conn)->prepare(
      "SELECT 's', NULL, 0, 'a', 'not json', 'me', 1, NULL "
      "UNION ALL SELECT NULL, 'me', 1, 'b', '{}', 'me', 1, NULL "
      "UNION ALL SELECT 's', 'me', '2', 'c', '{}', 'me', 1, NULL "
      "UNION ALL SELECT 's', 'me', 3, 'd', '{}', NULL, 1, NULL "
      "UNION ALL SELECT 's', 'me', 4, 'e', '{}', 'me', 'noon', NULL "
      "UNION ALL SELECT 's', 'me', 5, 'f', '[1]', 'me', 7, x'01'");
  ASSERT_TRUE(stmt.has_value());
  auto a = app_action_row_to_json(*stmt);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)["identity_id"], "");
  EXPECT_EQ((*a)["payload"], nlohmann::json::object());
  // This single call has to step over four unreadable rows to reach the last one.
  auto f = app_action_row_to_json(*stmt);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)["command"], "f");
  EXPECT_EQ((*f)["payload"], nlohmann::json::array({1}));
  EXPECT_EQ((*f)["timestamp"], 7.0);
  EXPECT_EQ(app_action_row_to_json(*stmt), std::nullopt);
}

TEST(AppSessionsTest, AppendNumbersAfterAWriterOnAnotherPooledConnection) {
  TestDatabase db;
  // The first writer holds the write lock with action 0 not yet committed.
  auto first = db.pool().get();
  ASSERT_TRUE(first.has_value());
  // Immediate mode takes the write lock at once, so the append in the other thread cannot begin
  // its own transaction until this one ends.
  auto tx = Transaction::begin(**first, Transaction::Mode::Immediate);
  ASSERT_TRUE(tx.has_value());
  auto insert = (*first)->prepare(
      "INSERT INTO app_actions (session_id, identity_id, action_num, command, sender) VALUES ('s', 'me', 0, 'a', 'x')");
  ASSERT_TRUE(insert.has_value() && insert->run().has_value());

  // Counting outside a write transaction does not see it; saving under that number is refused.
  EXPECT_EQ(count_app_actions(db.pool(), "s", "me"), 0);

  // Starts as an error, so the check after the join passes only if the thread stored a result.
  std::expected<int64_t, std::string> appended = std::unexpected("not run");
  // The 99 must be ignored. The thread may reach the lock before or after the commit below, and in
  // both cases it counts one stored action and gets number 1.
  std::thread second([&] { appended = append_app_action(db.pool(), action("s", 99, "b")); });
  ASSERT_TRUE(tx->commit().has_value());  // the second writer waits for this, then counts
  second.join();
  ASSERT_TRUE(appended.has_value()) << appended.error();
  EXPECT_EQ(*appended, 1);

  auto refused = save_app_action(db.pool(), action("s", 0, "c"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "save_app_action: action 0 already stored for this session");
  auto actions = stored_actions(db, "s");
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0]["command"], "a");
  EXPECT_EQ(actions[1]["command"], "b");
}

TEST(AppSessionsTest, ConcurrentAppendsGetDistinctNumbers) {
  TestDatabase db;
  constexpr int kPerWriter = 20;
  // Both threads wait here for each other, so that their appends overlap.
  std::latch start(2);
  std::vector<int64_t> numbers[2];
  auto writer = [&](int w) {
    start.arrive_and_wait();
    for (int i = 0; i < kPerWriter; ++i) {
      auto num = append_app_action(db.pool(), action("s", 0, "w" + std::to_string(w)));
      // Each thread writes only its own vector, so no lock is needed. A failed append adds nothing
      // and shows up as a wrong total below.
      if (num) numbers[w].push_back(*num);
    }
  };
  std::thread a(writer, 0);
  std::thread b(writer, 1);
  a.join();
  b.join();
  std::set<int64_t> all(numbers[0].begin(), numbers[0].end());
  all.insert(numbers[1].begin(), numbers[1].end());
  // Forty different numbers with 39 as the highest leave no room for a gap: together they are
  // exactly 0 to 39.
  EXPECT_EQ(all.size(), 2u * kPerWriter);
  EXPECT_EQ(*all.rbegin(), 2 * kPerWriter - 1);
  EXPECT_EQ(count_app_actions(db.pool(), "s", "me"), 2 * kPerWriter);
}

TEST(AppSessionsTest, AppendRefusesANumberTakenAfterAGap) {
  TestDatabase db;
  ASSERT_TRUE(save_app_action(db.pool(), action("s", 0)).has_value());
  ASSERT_TRUE(save_app_action(db.pool(), action("s", 2, "kept")).has_value());
  // Two actions are stored, so the count proposes number 2, which the gap at 1 has left already in
  // use.
  auto refused = append_app_action(db.pool(), action("s", 0, "new"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "append_app_action: action 2 already stored for this session");
  EXPECT_EQ(db.query_text("SELECT command FROM app_actions WHERE action_num = 2"), "kept");
  EXPECT_EQ(count_app_actions(db.pool(), "s", "me"), 2);
}

TEST(AppSessionsTest, AnActionAppendedWithItsSessionWritesBothAndARefusedOneStillWritesTheSession) {
  TestDatabase db;
  // The first action of a session gets number 0, and the session row is written in the same call.
  ASSERT_EQ(append_app_action(db.pool(), action("s", 0, "challenge"), std::nullopt, session("s", "c", 1)), 0);
  EXPECT_EQ(count_app_actions(db.pool(), "s", "me"), 1);
  EXPECT_EQ((*get_app_session(db.pool(), "s", "me"))["last_action_at"], 1.0);

  // Number 2 is taken after a gap: the action is refused, the session written all the same.
  ASSERT_TRUE(save_app_action(db.pool(), action("s", 2, "kept")).has_value());
  auto later = session("s", "c", 5);
  later.status = "completed";
  // Actions 0 and 2 are stored, so the count of 2 collides. The status read back afterwards comes
  // from the separate write that follows a failed append.
  EXPECT_FALSE(append_app_action(db.pool(), action("s", 0, "move"), std::nullopt, later).has_value());
  EXPECT_EQ(count_app_actions(db.pool(), "s", "me"), 2);
  EXPECT_EQ((*get_app_session(db.pool(), "s", "me"))["status"], "completed");
}

TEST(AppSessionsTest, KeptStatementsHoldNoReadOpenOnThePooledConnection) {
  // With a single pooled connection the cached statements of all calls below are on that same
  // connection.
  TestDatabase db({.connections = 1});
  upsert_app_session(db.pool(), session("s", "c", 1));
  upsert_app_session(db.pool(), session("t", "c", 2));
  ASSERT_TRUE(get_app_session(db.pool(), "s", "me").has_value());
  ASSERT_EQ(list_app_sessions(db.pool(), "me", "c").size(), 2u);
  // A read left open on the idle connection would keep the checkpoint from emptying the log.
  auto other = Connection::open(db.file());
  ASSERT_TRUE(other.has_value());
  // A TRUNCATE checkpoint can finish only when no other connection is still reading from the log;
  // the first column of its result is 1 when it was blocked.
  auto checkpoint = other->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint.has_value());
  auto row = checkpoint->step();
  ASSERT_TRUE(row.has_value() && *row);
  EXPECT_EQ(checkpoint->column_int(0), 0);  // not busy
}

TEST(AppSessionsTest, WithoutAConnectionReadsAreEmptyAndWritesReportThePool) {
  TestDatabase db({.connections = 1});
  // The session exists in the file, so the empty reads below come from the lack of a connection
  // and not from missing data.
  upsert_app_session(db.pool(), session("s", "c", 1));
  PoolOptions options;
  options.max_size = 1;
  options.background_sweep = false;
  options.connection_timeout = std::chrono::milliseconds(10);
  auto small = DbPool::build(db.file(), options);
  ASSERT_TRUE(small.has_value());
  // Takes the only connection and keeps it to the end of the test, so each call on `pool` times
  // out. The 10 ms limit keeps those waits short.
  auto held = (*small)->get();
  ASSERT_TRUE(held.has_value());
  DbPool& pool = **small;

  EXPECT_EQ(get_app_session(pool, "s", "me"), std::nullopt);
  EXPECT_TRUE(list_app_sessions(pool, "me").empty());
  EXPECT_EQ(count_app_actions(pool, "s", "me"), 0);
  EXPECT_EQ(save_app_action(pool, action("s", 0)).error(), "save_app_action: timed out waiting for connection");
  EXPECT_EQ(append_app_action(pool, action("s", 0)).error(), "append_app_action: timed out waiting for connection");
  // Has no result to report the timeout with; the other pool then shows that the session is still
  // there.
  delete_app_session(pool, "s", "me");
  EXPECT_TRUE(get_app_session(db.pool(), "s", "me").has_value());
}

}  // namespace
}  // namespace corvanta::db::app_sessions_test
