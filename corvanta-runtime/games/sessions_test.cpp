/*
 * Runs update_app_session_on_inbound against a real test database, then checks both the returned
 * update and the rows, which are read back with raw SQL. The earlier tests work on one session,
 * "S", and cover how its row, action log and handled message are written. The later ones send
 * challenges under many session ids and check which sessions are removed to make room. Time is
 * passed in through the action, so age order is fixed by the numbers a test picks and nothing has
 * to sleep. State that an inbound action could not produce directly is planted by SQL or upsert
 * first.
 */
#include "corvanta-runtime/games/sessions.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvanta-db/app_sessions.hpp"
#include "corvanta-db/db_testing.hpp"

namespace corvanta::runtime::games_sessions_test {
namespace {

// The half second is exact in a double, so the stored times can be compared for equality. It
// differs from the action's own timestamp below, which shows which of the two clocks a column was
// filled from.
constexpr double kNow = 1'800'000'000.5;
const std::string kMe(32, 'b');
const std::string kPeer(32, 'a');

// An action with no message id, so nothing is recorded as handled unless a test sets one. The
// sender's key counts as known by default, which puts its challenges under its own budget.
InboundGameAction action(std::optional<nlohmann::json::object_t> session, nlohmann::json payload = {{"m", 1}}) {
  return InboundGameAction{.session_id = "S",
                           .identity_id = kMe,
                           .app_id = "chess",
                           .command = "move",
                           .sender = kPeer,
                           .payload = std::move(payload),
                           .timestamp = 1'700'000'123.0,
                           .session = std::move(session),
                           .now = kNow};
}

// Several connections let the two-thread test reach the database from both threads at once.
struct SessionDb {
  db::TestDatabase db{db::TestDatabase::Options{.connections = 4}};
  // Gives empty text when "S" has no row; the table test relies on that for its no-row case. In a
  // joined expression one NULL column would make the whole result NULL.
  std::string col(std::string_view column, std::string_view table = "app_sessions") {
    return db.query_text(fmt::format("SELECT {} FROM {} WHERE session_id = 'S'", column, table));
  }
  // The value is pasted in as SQL, so "'x'" with its quotes plants text in a counter column, which
  // the typed upsert cannot do. The times 5, 6 and 7 differ so that a kept one can be told from a
  // rewritten one.
  void stored_unread(std::string_view unread) {
    db::upsert_app_session(db.pool(), {.session_id = "S", .identity_id = kMe, .app_id = "chess", .contact_hash = kPeer,
                                       .initiator = kMe, .status = "active", .unread = 0, .created_at = 5,
                                       .updated_at = 6, .last_action_at = 7});
    db.exec(fmt::format("UPDATE app_sessions SET unread = {} WHERE session_id = 'S'", unread));
  }
};

TEST(GameSessionUpdate, FirstActionCreatesTheSessionFromItsObject) {
  SessionDb s;
  auto update = update_app_session_on_inbound(s.db.pool(), action(nlohmann::json::object_t{{"status", "pending"}}));
  EXPECT_FALSE(update.session_existed);
  // The object gives only a status, so the initiator falls back to the sender, the metadata to an
  // empty object and the app version to 1.
  EXPECT_EQ(s.col("status || '|' || initiator || '|' || metadata || '|' || unread || '|' || app_version || '|' || "
                  "contact_hash"),
            "pending|" + kPeer + "|{}|1|1|" + kPeer);
  // A created row takes all three times from now, not from the action's timestamp of 1700000123.
  EXPECT_EQ(s.col("created_at = 1800000000.5 AND updated_at = created_at AND last_action_at = created_at"), "1");
  EXPECT_EQ(s.col("action_num || '|' || command || '|' || payload_json || '|' || sender", "app_actions"),
            "0|move|{\"m\":1}|" + kPeer);
  ASSERT_TRUE(update.session);
  EXPECT_EQ((*update.session)["session_id"], "S");
}

// Without a session object a stored row is only touched: created_at stays 5 and last_action_at
// takes the action's own time. With one the row is rebuilt: initiator and created_at change, yet
// unread still counts on from 3 to 4. An unread that is not a number counts as 0, giving 1, and a
// field of the wrong type falls back to its default instead of failing the update.
TEST(GameSessionUpdate, SessionObjectsAndStoredCountersAsATable) {
  using obj = nlohmann::json::object_t;
  struct Case {
    const char* name;
    std::optional<std::string> stored_unread;  // a session row before, with this unread
    std::optional<obj> session;
    std::string expected;  // status|initiator|metadata|unread|created_at|last_action_at, or "" for no row
  };
  // The tail of a newly built row: unread 1, then both times from now.
  const std::string fresh = "|1|1800000000.5|1800000000.5";
  const Case cases[] = {
      {"unknown session, no object", std::nullopt, std::nullopt, ""},
      {"stored 3, no object", "3", std::nullopt, "active|" + kMe + "|{}|4|5.0|1700000123.0"},
      {"stored 3, object", "3", obj{{"status", "active"}}, "active|" + kPeer + "|{}|4|1800000000.5|1800000000.5"},
      {"stored text unread", "'x'", std::nullopt, "active|" + kMe + "|{}|1|5.0|1700000123.0"},
      {"stored text unread, object", "'x'", obj{}, "pending|" + kPeer + "|{}" + fresh},
      {"status a number", std::nullopt, obj{{"status", 4}}, "pending|" + kPeer + "|{}" + fresh},
      {"initiator null", std::nullopt, obj{{"initiator", nullptr}}, "pending|" + kPeer + "|{}" + fresh},
      {"initiator given", std::nullopt, obj{{"initiator", kMe}}, "pending|" + kMe + "|{}" + fresh},
      {"metadata a list", std::nullopt, obj{{"metadata", nlohmann::json::array({1})}}, "pending|" + kPeer + "|{}" + fresh},
      {"metadata an object", std::nullopt, obj{{"metadata", {{"k", "v"}}}},
       "pending|" + kPeer + "|{\"k\":\"v\"}" + fresh},
      {"created_at an integer", std::nullopt, obj{{"created_at", 1700000000}},
       "pending|" + kPeer + "|{}|1|1700000000.0|1800000000.5"},
      {"created_at text", std::nullopt, obj{{"created_at", "1"}}, "pending|" + kPeer + "|{}" + fresh},
  };
  for (const auto& c : cases) {
    // Each case needs its own database, since they all write session "S".
    SessionDb s;
    if (c.stored_unread) s.stored_unread(*c.stored_unread);
    auto update = update_app_session_on_inbound(s.db.pool(), action(c.session));
    EXPECT_EQ(update.session_existed, c.stored_unread.has_value()) << c.name;
    EXPECT_EQ(s.col("status || '|' || initiator || '|' || metadata || '|' || unread || '|' || "
                    "printf('%.1f', created_at) || '|' || printf('%.1f', last_action_at)"),
              c.expected)
        << c.name;
    EXPECT_EQ(s.col("COUNT(*)", "app_actions"), "1") << c.name;  // the action is stored either way
    // The caller gets a record exactly when a row exists afterwards.
    EXPECT_EQ(update.session.has_value(), !c.expected.empty()) << c.name;
  }
}

TEST(GameSessionUpdate, PayloadIsStoredAsCompactJson) {
  struct Case {
    nlohmann::json payload;
    std::string stored;
  };
  // The byte 0xff is not valid UTF-8, so a strict dump of it throws; an empty object is stored in
  // its place.
  const Case cases[] = {{nullptr, "null"}, {nlohmann::json::object(), "{}"}, {{{"a", {1, 2}}}, "{\"a\":[1,2]}"},
                        {std::string("\xff"), "{}"}};
  for (const auto& c : cases) {
    SessionDb s;
    update_app_session_on_inbound(s.db.pool(), action(std::nullopt, c.payload));
    // The failure text needs the replacing error handler, as a plain dump of the 0xff payload
    // would throw while the message is being built.
    EXPECT_EQ(s.col("payload_json", "app_actions"), c.stored) << c.payload.dump(-1, ' ', false,
                                                                                nlohmann::json::error_handler_t::replace);
  }
}

// The number comes from how many actions are stored. If both calls could count before either
// inserted, both would pick 0 and the second would be dropped as taken, so counting and inserting
// have to act as one step.
TEST(GameSessionUpdate, TwoActionsAtOnceAreBothKeptInOrder) {
  SessionDb s;
  update_app_session_on_inbound(s.db.pool(), action(nlohmann::json::object_t{{"status", "active"}}));
  // Empties the log but keeps the session, so the two racing actions should get 0 and 1.
  s.db.exec("DELETE FROM app_actions");
  std::thread first([&] { update_app_session_on_inbound(s.db.pool(), action(std::nullopt)); });
  std::thread second([&] { update_app_session_on_inbound(s.db.pool(), action(std::nullopt)); });
  first.join();
  second.join();
  EXPECT_EQ(s.db.query_text("SELECT group_concat(action_num) FROM (SELECT action_num FROM app_actions "
                            "WHERE session_id = 'S' ORDER BY action_num)"),
            "0,1");
}

TEST(GameSessionUpdate, TakenActionNumberStillUpdatesTheSession) {
  SessionDb s;
  s.stored_unread("0");
  // A gap: one stored action numbered 1, so the next count (1) is taken.
  s.db.exec(fmt::format("INSERT INTO app_actions (session_id, identity_id, action_num, command, payload_json, "
                        "sender, timestamp) VALUES ('S', '{}', 1, 'old', '{{}}', '{}', 1.0)",
                        kMe, kPeer));
  auto update = update_app_session_on_inbound(s.db.pool(), action(std::nullopt));
  EXPECT_TRUE(update.session_existed);
  EXPECT_EQ(s.col("command", "app_actions"), "old");  // never replaced
  // Unread still goes from 0 to 1, although the action itself was not stored.
  EXPECT_EQ(s.col("unread"), "1");
}


TEST(GameSessionUpdate, ThisSidesDeliveryStateStaysAndTheMessageIsRecordedAsHandled) {
  SessionDb s;
  db::upsert_app_session(s.db.pool(), {.session_id = "S", .identity_id = kMe, .app_id = "chess", .contact_hash = kPeer,
                                       .initiator = kMe, .status = "active",
                                       .metadata = {{"delivery_state", "failed"}, {"turn", kPeer}}});
  // The incoming metadata has no delivery_state. The stored "failed" must be carried over while
  // turn is replaced.
  auto moved = action(nlohmann::json::object_t{{"status", "active"}, {"metadata", {{"turn", kMe}}}});
  moved.message_id = "m1";
  moved.message_identity_id = "me";
  auto update = update_app_session_on_inbound(s.db.pool(), moved);
  ASSERT_TRUE(update.session);
  EXPECT_EQ((*update.session)["metadata"], (nlohmann::json{{"delivery_state", "failed"}, {"turn", kMe}}));
  // The returned record also shows the delivery state at its top level, beside the copy in
  // metadata.
  EXPECT_EQ((*update.session)["delivery_state"], "failed");
  // The id is kept under message_identity_id, "me", not under the owner of the session rows.
  EXPECT_EQ(s.db.query_text("SELECT id || '|' || identity_id FROM handled_messages"), "m1|me");
}

TEST(GameSessionUpdate, AChallengeBeyondTheSendersBudgetRemovesTheOldestPendingOnes) {
  SessionDb s;
  const std::string other(32, 'c');
  // The time given becomes now, and so the session's age when the oldest is looked for.
  auto challenge = [&](const std::string& sid, const std::string& from, double at) {
    auto a = action(nlohmann::json::object_t{{"status", "pending"}, {"initiator", from}});
    a.session_id = sid;
    a.sender = from;
    a.command = "challenge";
    a.now = at;
    return update_app_session_on_inbound(s.db.pool(), a);
  };
  for (size_t i = 0; i < kPendingChallengesPerSender; ++i) {
    EXPECT_TRUE(challenge("p" + std::to_string(i), kPeer, 100.0 + static_cast<double>(i)).evicted.empty());
  }
  // At time 50 this is older than all of kPeer's, so it would be the first to go if the budget
  // were not per sender.
  EXPECT_TRUE(challenge("o", other, 50).evicted.empty());  // another sender's budget
  // Answered challenges do not count.
  s.db.exec("UPDATE app_sessions SET status = 'active' WHERE session_id = 'p1'");
  // With p1 active, seven of the first eight still count, and this one fills the budget without
  // pushing any out.
  EXPECT_TRUE(challenge("refill", kPeer, 150).evicted.empty());
  auto ninth = challenge("new", kPeer, 200);
  ASSERT_EQ(ninth.evicted.size(), 1u);
  EXPECT_EQ(ninth.evicted[0].session_id, "p0");
  EXPECT_EQ(ninth.evicted[0].app_id, "chess");
  // The oldest left is p1, but it is under way, so p2 goes instead.
  auto tenth = challenge("newer", kPeer, 201);
  ASSERT_EQ(tenth.evicted.size(), 1u);
  EXPECT_EQ(tenth.evicted[0].session_id, "p2");
  // A challenge again on a session already stored makes no room.
  EXPECT_TRUE(challenge("newer", kPeer, 202).evicted.empty());
  EXPECT_EQ(s.db.query_int(fmt::format("SELECT COUNT(*) FROM app_sessions WHERE contact_hash = '{}' AND status = "
                                       "'pending'", kPeer)),
            static_cast<int64_t>(kPendingChallengesPerSender));
  EXPECT_EQ(s.db.query_int("SELECT COUNT(*) FROM app_sessions WHERE session_id IN ('o', 'p1')"), 2);
  // A removed session takes its stored actions with it.
  EXPECT_EQ(s.db.query_int("SELECT COUNT(*) FROM app_actions WHERE session_id IN ('p0', 'p2')"), 0);
}


// What counts against a new challenge's budget, and what it removes to make room.
struct BudgetDb : SessionDb {
  InboundSessionUpdate challenge(const std::string& sid, const std::string& from, double at, bool key_known = true) {
    auto a = action(nlohmann::json::object_t{{"status", "pending"}, {"initiator", from}});
    a.session_id = sid;
    a.sender = from;
    a.command = "challenge";
    a.now = at;
    a.sender_key_known = key_known;
    // Looks in known at the time of the call, so a test can make a contact's key known between two
    // challenges.
    a.key_known = [this](const std::string& contact) { return known.count(contact) > 0; };
    return update_app_session_on_inbound(db.pool(), a);
  }
  // Writes the row directly, past the budget and the cap, so a test can start with more sessions
  // than would be let in.
  void plant(const std::string& sid, const std::string& contact, const std::string& initiator, const char* status,
             double at) {
    db::upsert_app_session(db.pool(), {.session_id = sid, .identity_id = kMe, .app_id = "chess",
                                       .contact_hash = contact, .initiator = initiator, .status = status,
                                       .created_at = at, .updated_at = at, .last_action_at = at});
  }
  int64_t count(const std::string& where) {
    return db.query_int("SELECT COUNT(*) FROM app_sessions WHERE " + where);
  }
  std::set<std::string> known;
};

// Declining does not free a place: otherwise a sender could challenge and withdraw without end.
// The eight declined rows fill the budget, and the ninth challenge removes w0.
TEST(GameSessionUpdate, ChallengesTheirSenderWithdrewStillCountAgainstItsBudget) {
  BudgetDb s;
  for (size_t i = 0; i < kPendingChallengesPerSender; ++i) {
    const std::string sid = "w" + std::to_string(i);
    EXPECT_TRUE(s.challenge(sid, kPeer, 100.0 + static_cast<double>(i)).notify);
    s.db.exec("UPDATE app_sessions SET status = 'declined' WHERE session_id = '" + sid + "'");
  }
  auto next = s.challenge("next", kPeer, 200);
  ASSERT_EQ(next.evicted.size(), 1u);
  EXPECT_EQ(next.evicted[0].session_id, "w0");
  EXPECT_FALSE(next.notify);  // made room: shown, not notified
  EXPECT_EQ(s.count("contact_hash = '" + kPeer + "'"), static_cast<int64_t>(kPendingChallengesPerSender));
}

TEST(GameSessionUpdate, SendersWhoseKeyIsUnknownShareOneBudget) {
  BudgetDb s;
  // Without this, k below would count as a stranger's and use up a place in the shared budget.
  s.known.insert(kPeer);
  auto stranger = [](size_t i) { return fmt::format("{:032x}", i + 1); };
  for (size_t i = 0; i < kUnknownKeyChallenges; ++i) {
    EXPECT_TRUE(s.challenge("u" + std::to_string(i), stranger(i), 100.0 + static_cast<double>(i), false).evicted.empty());
  }
  // A sender whose key is known keeps its own budget, and a stranger whose key became known
  // leaves the shared one.
  EXPECT_TRUE(s.challenge("k", kPeer, 150).evicted.empty());
  // Takes u1 out of the shared count, leaving seven, so the next stranger fits as the eighth. The
  // two after it remove u0 and then u2, passing over u1.
  s.known.insert(stranger(1));
  EXPECT_TRUE(s.challenge("new", stranger(100), 200, false).evicted.empty());
  auto next = s.challenge("newer", stranger(101), 201, false);
  ASSERT_EQ(next.evicted.size(), 1u);
  EXPECT_EQ(next.evicted[0].session_id, "u0");
  auto again = s.challenge("newest", stranger(102), 202, false);
  ASSERT_EQ(again.evicted.size(), 1u);
  EXPECT_EQ(again.evicted[0].session_id, "u2");
  EXPECT_EQ(s.count("session_id IN ('k', 'u1')"), 2);
  // Eight in the shared budget, plus k and u1, which count elsewhere.
  EXPECT_EQ(s.count("status = 'pending'"), static_cast<int64_t>(kUnknownKeyChallenges) + 2);
}

// The 37 planted rows were started by this side, so they count for the contact's cap but not for
// kPeer's challenge budget. With the new one that makes 38, and 38 - 32 = 6 must go: done0 to
// done5.
TEST(GameSessionUpdate, AContactKeepsItsNewestSessionsNotUnderWay) {
  BudgetDb s;
  for (size_t i = 0; i < kEndedSessionsPerContact + 5; ++i) {
    s.plant("done" + std::to_string(i), kPeer, kMe, i % 2 ? "completed" : "declined", 10.0 + static_cast<double>(i));
  }
  // Both of these are older than every planted row, yet they stay: one is under way, the other
  // belongs to another contact.
  s.plant("playing", kPeer, kMe, "active", 1);
  s.plant("elsewhere", std::string(32, 'c'), kMe, "completed", 1);
  auto next = s.challenge("new", kPeer, 500);
  EXPECT_EQ(next.evicted.size(), 6u);
  // The list starts with the newest of the removed sessions, not the oldest.
  EXPECT_EQ(next.evicted.front().session_id, "done5");
  EXPECT_EQ(s.count("contact_hash = '" + kPeer + "' AND status != 'active'"),
            static_cast<int64_t>(kEndedSessionsPerContact));
  EXPECT_EQ(s.count("session_id IN ('playing', 'elsewhere', 'done6')"), 3);
  EXPECT_EQ(s.count("session_id IN ('done0', 'done5')"), 0);
}

}  // namespace
}  // namespace corvanta::runtime::games_sessions_test
