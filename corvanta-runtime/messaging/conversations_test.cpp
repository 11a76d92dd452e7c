/*
 * Stores messages, contacts and names in a fixture's database and checks the conversation list
 * built from them, first by direct builds and then through scheduled refreshes. The direct tests
 * write rows with the helpers, or with raw SQL where a helper can't express the value, then
 * compare the JSON from build(). The refresh tests move time forward with fx_.advance and count
 * emitted "conversations_update" events. There the pool is kept small enough for a test to hold
 * every connection, which stalls a build at a known point until the test lets go.
 */
#include "corvanta-runtime/messaging/conversations.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::conversations_test {
namespace {

using harness::RuntimeFixture;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kIdentity = "00112233445566778899aabbccddeeff";
constexpr const char* kOwn = "0000000000000000000000000000aaaa";  // our LXMF address
const std::string kAlice = "a1000000000000000000000000000000";
const std::string kBob = "b0b00000000000000000000000000000";
const std::string kCarol = "c0000000000000000000000000000000";
const std::string kDave = "d0000000000000000000000000000000";
const std::string kEve = "e0000000000000000000000000000000";

// A fixture with an active identity and its LXMF manager in place.
class ConversationsTest : public ::testing::Test {
 protected:
  // The options reach the fixture before it is constructed, so a derived suite can choose the pool
  // size. The same identity and own address go to both calls below, and the stored rows use them
  // too.
  explicit ConversationsTest(harness::RuntimeFixtureOptions options = {}) : fx_(std::move(options)) {
    fx_.activate_identity(kIdentity, kOwn);
    fx_.install_manager(kIdentity, kOwn);
  }

  // Stores one message under kIdentity. The ASSERT inside needs a void function and ends only this
  // helper, so a failed save marks the test failed while its body carries on.
  void save(const std::string& id, const std::string& source, const std::string& destination, double timestamp,
            const std::string& direction, const std::string& state, const std::string& content = "text") {
    auto saved = db::save_message(fx_.db(), {.id = id,
                                             .source = source,
                                             .destination = destination,
                                             .content = content,
                                             .timestamp = timestamp,
                                             .state = state,
                                             .direction = direction,
                                             .identity_id = kIdentity});
    ASSERT_TRUE(saved) << saved.error();
  }
  void inbound(const std::string& id, const std::string& peer, double timestamp, const std::string& state = "received",
               const std::string& content = "text") {
    save(id, peer, kOwn, timestamp, "inbound", state, content);
  }
  void outbound(const std::string& id, const std::string& peer, double timestamp, const std::string& content = "text") {
    save(id, kOwn, peer, timestamp, "outbound", "delivered", content);
  }
  void activity_name(const std::string& peer, const std::string& name) {
    db::ActivityRecord record{.dest_hash = peer, .services = {"lxmf.delivery"}, .display_name = name, .last_seen = 1};
    const std::vector<db::ActivityRecord> records{record};
    ASSERT_TRUE(db::record_identity_activity(fx_.db(), records));
  }
  // Puts a name straight into the announce cache, under the cache's own mutex, without an announce
  // having to arrive. A second call for the same peer replaces the first entry.
  void announced_name(const std::string& peer, const std::string& name) {
    std::unique_lock lock(fx_.state().announce_cache.mutex);
    fx_.state().announce_cache.value.insert_or_assign(peer, {{"hash", peer}, {"display_name", name}});
  }

  // Runs the coroutine to its end and turns an empty result into an exception, so a failed build
  // ends the test there and no empty optional is dereferenced.
  json build() {
    auto payload = fx_.run(build_conversations_payload(fx_.state_ptr()));
    if (!payload) throw std::runtime_error("no payload");
    return *payload;
  }
  // The entry of `key`, or null.
  static json entry(const json& list, const std::string& key) {
    // A peer without an entry yields JSON null, and indexing that temporary by key yields null
    // again instead of failing. A test that expects a null field therefore needs a second check
    // that the entry exists.
    for (const auto& record : list)
      if (record["hash"] == key) return record;
    return nullptr;
  }

  RuntimeFixture fx_;
};

TEST_F(ConversationsTest, EmptyDatabaseGivesAnEmptyArray) {
  const json list = build();
  EXPECT_TRUE(list.is_array());
  EXPECT_TRUE(list.empty());
}

// Three peers cover the cases: Alice has both directions, Bob two unread messages stored newest
// first, and Carol a row with NULL columns. The newest times are 300 for Bob, 250 for Carol and
// 200 for Alice, which fixes the order of the list.
TEST_F(ConversationsTest, OneEntryPerPeerWithTheNewestMessageInEitherDirection) {
  const std::string long_text(61, 'x');
  inbound("m1", kAlice, 100, "received");
  inbound("m2", kAlice, 150, "read");
  outbound("m3", kAlice, 200, long_text);
  inbound("m4", kBob, 300, "received", "hello bob");
  inbound("m5", kBob, 50, "received");
  fx_.exec("INSERT INTO messages (id, source, destination, timestamp, identity_id, content, direction) VALUES "
           "('m6', '" + std::string(kOwn) + "', '" + kCarol + "', 250, '" + kIdentity + "', NULL, NULL)");

  const json list = build();
  ASSERT_EQ(list.size(), 3u);
  // Comparing the whole object also pins the set of keys, so an added or missing field fails here.
  // Unread is 2 because the message at time 50 counts although it isn't the one previewed.
  EXPECT_EQ(list[0], (json{{"display_name", nullptr},
                           {"hash", kBob},
                           {"is_contact", false},
                           {"last_direction", "inbound"},
                           {"last_message", "hello bob"},
                           {"timestamp", 300.0},
                           {"unread", 2}}));
  // An integer timestamp is written as a float; NULL direction and content read as outbound and "".
  EXPECT_EQ(list[1]["hash"], kCarol);
  // The type needs its own check because nlohmann::json treats the integer 250 and the float 250.0
  // as equal.
  EXPECT_TRUE(list[1]["timestamp"].is_number_float());
  EXPECT_EQ(list[1]["last_direction"], "outbound");
  EXPECT_EQ(list[1]["last_message"], "");
  EXPECT_EQ(list[2]["hash"], kAlice);
  EXPECT_EQ(list[2]["last_direction"], "outbound");
  // The stored text has 61 characters and the preview keeps the first 60, so this sits exactly one
  // past the limit.
  EXPECT_EQ(list[2]["last_message"], std::string(60, 'x'));
  EXPECT_EQ(list[2]["unread"], 1);  // outbound and read messages do not count
}

TEST_F(ConversationsTest, HiddenAndBlockedPeersAreLeftOutDespiteUnreadMessages) {
  inbound("m1", kAlice, 100);
  inbound("m2", kBob, 200);
  inbound("m3", kCarol, 300);
  fx_.exec("INSERT INTO hidden_conversations (dest_hash, identity_id) VALUES ('" + kBob + "', '" + kIdentity + "')");
  fx_.exec("INSERT INTO blocked_contacts (dest_hash, identity_id) VALUES ('" + kCarol + "', '" + kIdentity + "')");
  // Another identity's hide and block change nothing here.
  fx_.exec("INSERT INTO blocked_contacts (dest_hash, identity_id) VALUES ('" + kAlice + "', 'other')");

  const json list = build();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["hash"], kAlice);
}

// Each peer drops one more source of names. Alice has all three and the contact wins; Bob's
// contact name is empty, so the announced one beats the activity one; Carol has activity only;
// Dave has just a nameless contact.
TEST_F(ConversationsTest, NamesComeFromContactThenAnnounceThenActivity) {
  inbound("m1", kAlice, 100);
  inbound("m2", kBob, 200);
  inbound("m3", kCarol, 300);
  inbound("m4", kDave, 400);
  db::upsert_contact(fx_.db(), kAlice, "Alice", std::nullopt, kIdentity);
  announced_name(kAlice, "Announced Alice");
  activity_name(kAlice, "Activity Alice");
  db::upsert_contact(fx_.db(), kBob, "", std::nullopt, kIdentity);  // a contact without a name
  announced_name(kBob, "Bobby");
  activity_name(kBob, "Activity Bob");
  activity_name(kCarol, "Carol");
  db::upsert_contact(fx_.db(), kDave, "", std::nullopt, kIdentity);

  const json list = build();
  EXPECT_EQ(entry(list, kAlice)["display_name"], "Alice");
  EXPECT_EQ(entry(list, kBob)["display_name"], "Bobby");
  EXPECT_EQ(entry(list, kBob)["is_contact"], true);
  EXPECT_EQ(entry(list, kCarol)["display_name"], "Carol");
  EXPECT_EQ(entry(list, kCarol)["is_contact"], false);
  // The name stays null while the next check finds the contact flag set. Together they show that
  // Dave's entry exists and that being a contact doesn't depend on having a name.
  EXPECT_TRUE(entry(list, kDave)["display_name"].is_null());
  EXPECT_EQ(entry(list, kDave)["is_contact"], true);
}

TEST_F(ConversationsTest, RowsWhosePeerIsTheOwnAddressAreFiledUnderTheOtherSide) {
  // Sent by Eve to us but stored as outbound: its peer is our own address, so it goes under Eve,
  // where it is newer than Eve's own partition.
  save("m1", kEve, kOwn, 100, "outbound", "delivered", "from eve");
  inbound("m2", kEve, 50, "received", "older");
  json list = build();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["hash"], kEve);
  EXPECT_EQ(list[0]["last_message"], "from eve");
  // The one unread message is m2. The newer m1 supplies the preview but is stored as outbound, so
  // it isn't counted.
  EXPECT_EQ(list[0]["unread"], 1);

  // A newer note to self shares the own-address partition and takes it over: filed under the
  // own address, while Eve keeps her own partition's newest row.
  save("m3", kOwn, kOwn, 200, "inbound", "received", "note");
  list = build();
  // In the own-address partition the note at 200 now beats m1 at 100, so m1 no longer reaches the
  // list. Eve falls back to m2, the only row in her own partition.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["hash"], kOwn);
  EXPECT_EQ(list[0]["last_message"], "note");
  EXPECT_EQ(list[1]["hash"], kEve);
  EXPECT_EQ(list[1]["last_message"], "older");
}

// The list is built after every arrival: a plan that reads every stored message (an edit of the
// peer expression on one side only is enough) costs what the store holds, each time.
TEST_F(ConversationsTest, TheListSeeksThroughTheConversationIndexInsteadOfReadingEveryMessage) {
  // Gives both peers 25 messages, with timestamps from 100 to 149.
  for (int i = 0; i < 50; ++i) inbound("m" + std::to_string(i), i % 2 ? kAlice : kBob, 100.0 + i);
  auto conn = fx_.db().get();
  ASSERT_TRUE(conn);
  auto plan = (*conn)->prepare("EXPLAIN QUERY PLAN " + std::string(kConversationListSql));
  ASSERT_TRUE(plan);
  plan->bind(1, std::string(kIdentity));
  std::vector<std::string> steps;
  // Column 3 of SQLite's EXPLAIN QUERY PLAN output is the readable description of a step. The loop
  // ends on the last row or on an error, and the check after it keeps an empty plan from passing
  // unnoticed.
  for (auto row = plan->step(); row && *row; row = plan->step()) steps.push_back(plan->column_text(3).value_or(""));
  ASSERT_FALSE(steps.empty());
  for (const auto& step : steps) {
    EXPECT_FALSE(step.starts_with("SCAN messages") || step.starts_with("SCAN m")) << step;
    // A lookup by integer primary key goes straight to one row, so it is exempt. Other steps that
    // name the messages table have to use the conversation index.
    if (step.find(" messages ") != std::string::npos && !step.starts_with("SEARCH m USING INTEGER PRIMARY KEY")) {
      EXPECT_NE(step.find("idx_messages_conversation"), std::string::npos) << step;
    }
  }
}

TEST_F(ConversationsTest, OddStoredValuesAreSkippedOrNulledNeverThrown) {
  const std::string own(kOwn);
  const std::string id(kIdentity);
  // SQLite reads 9e999 as infinity, and the bytes FF FE 41 are not valid UTF-8 although the cast
  // labels them as text. Raw SQL is needed because save() takes a double and strings, which can't
  // express a text timestamp or a blob source.
  fx_.exec("INSERT INTO messages (id, source, destination, timestamp, identity_id, direction, content) VALUES "
           "('t1', '" + kAlice + "', '" + own + "', 'not a time', '" + id + "', 'inbound', 'x'),"
           "('t2', '" + kBob + "', '" + own + "', 9e999, '" + id + "', 'inbound', CAST(X'FFFE41' AS TEXT)),"
           "('t3', '" + kCarol + "', '" + own + "', 10, '" + id + "', 'sideways', 'y'),"
           "('t4', X'00', '" + own + "', 20, '" + id + "', 'inbound', 'blob source')");
  fx_.exec("INSERT INTO contacts (dest_hash, identity_id, display_name) VALUES ('" + kCarol + "', '" + id + "', NULL)");
  fx_.exec("INSERT INTO identity_activity (dest_hash, last_seen, first_seen, display_name) VALUES ('" + kCarol +
           "', 1, 1, '" + std::string(10'000, 'n') + "')");
  announced_name(kBob, "");  // an empty announced name names nothing
  {
    std::unique_lock lock(fx_.state().announce_cache.mutex);
    // This cache entry is an array where the others are objects. Looking up a string key in a
    // const JSON array throws, so the build has to check the shape before it reads a name.
    fx_.state().announce_cache.value.insert_or_assign("odd", json::array());
  }

  const json list = build();
  ASSERT_EQ(list.size(), 2u);  // no entry for a text timestamp or a blob source
  EXPECT_EQ(list[0]["hash"], kCarol);  // an infinite time sorts as 0
  EXPECT_EQ(list[0]["last_direction"], "sideways");
  // Carol's contact has a NULL name, so the activity name is used, and its 10,000 characters
  // arrive uncut, unlike a message preview.
  EXPECT_EQ(list[0]["display_name"], std::string(10'000, 'n'));
  EXPECT_EQ(list[1]["hash"], kBob);
  EXPECT_TRUE(list[1]["timestamp"].is_null());
  EXPECT_TRUE(list[1]["display_name"].is_null());
  // Bob's message text holds the invalid UTF-8 stored above, and nlohmann::json's default dump
  // throws on such a string. The list must still turn into text.
  EXPECT_NO_THROW((void)payload_text(list));
}

// Holds every pooled connection, so a build's job waits for one.
class HeldPool {
 public:
  // The count has to match the pool's size: with one connection left over, a build could go ahead
  // and the tests below would no longer control when it runs.
  explicit HeldPool(db::DbPool& pool, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      auto conn = pool.get();
      if (!conn) throw std::runtime_error(conn.error());
      held_.push_back(std::move(*conn));
    }
  }
  // Lets a test write while the pool is empty, when a helper that asks the pool would have to
  // wait. Valid only before release() and with a count above zero, since front() needs an element.
  db::Connection& first() { return *held_.front(); }
  void release() { held_.clear(); }

 private:
  std::vector<db::PooledConnection> held_;
};

// Shared by the fixture's pool and each HeldPool, so that holding this many leaves none free.
constexpr size_t kConnections = 2;

class ConversationRefreshTest : public ConversationsTest {
 protected:
  ConversationRefreshTest() : ConversationsTest({.db_connections = kConnections}) {
    // The identity is read before the build's time limit starts; have it cached.
    (void)fx_.run(active_identity_hashes_async(fx_.state_ptr()));
  }
  size_t updates() { return fx_.emitter().count("conversations_update"); }
};

// The first 100 ms only ends the refresh delay and starts the build. Then 4,900 ms pass without a
// timeout, and the last 100 ms reach the limit of 5 s.
TEST_F(ConversationRefreshTest, BuildGivesUpAfterFiveSecondsAndTheNextRequestStillRefreshes) {
  base::log::ScopedLevel level(kMessagingLogTarget, base::log::Level::warn);
  base::log::Capture logs;
  inbound("m1", kAlice, 100);
  HeldPool held(fx_.db(), kConnections);

  schedule_conversations_update(fx_.state_ptr());
  fx_.advance(kConversationsRefreshDelay);
  fx_.advance(4'900ms);
  EXPECT_EQ(logs.count("build_conversations_payload timed out after 5s"), 0u);
  fx_.advance(100ms);
  EXPECT_EQ(logs.count("build_conversations_payload timed out after 5s"), 1u);
  EXPECT_EQ(updates(), 0u);

  held.release();  // the abandoned job now finishes; its result is dropped
  schedule_conversations_update(fx_.state_ptr());
  fx_.advance(kConversationsRefreshDelay);
  // The database job runs on the blocking pool, so its result may come after the delay has ended;
  // the test waits for the event rather than expecting it at once.
  ASSERT_TRUE(fx_.run_until([&] { return updates() == 1; }));
  EXPECT_EQ(fx_.emitter().named("conversations_update")[0].payload[0]["hash"], kAlice);
}

TEST_F(ConversationRefreshTest, RequestsWhileWaitingJoinOneRefresh) {
  inbound("m1", kAlice, 100);
  for (int i = 0; i < 10; ++i) schedule_conversations_update(fx_.state_ptr());
  fx_.advance(kConversationsRefreshDelay);
  ASSERT_TRUE(fx_.run_until([&] { return updates() == 1; }));
  // One more second is ten refresh delays, time enough for a surplus refresh to show itself.
  fx_.advance(1s);
  EXPECT_EQ(updates(), 1u);
}

TEST_F(ConversationRefreshTest, RequestDuringABuildEndsWithTheChangeWhicheverBuildFinishesLast) {
  inbound("m1", kAlice, 100);
  HeldPool held(fx_.db(), kConnections);
  schedule_conversations_update(fx_.state_ptr());
  fx_.advance(kConversationsRefreshDelay);  // the first build now waits for a connection

  // A change made while it builds, then its request.
  auto stored = held.first().exec("INSERT INTO messages (id, source, destination, timestamp, identity_id, direction) "
                                  "VALUES ('m2', '" + kBob + "', '" + kOwn + "', 200, '" + kIdentity + "', 'inbound')");
  ASSERT_TRUE(stored) << stored.error().message;
  // The request comes before the connections are released, so the first build is still waiting and
  // this has to start a second one. Releasing first could let the first build finish beforehand,
  // and the overlap would go untested.
  schedule_conversations_update(fx_.state_ptr());
  held.release();
  fx_.advance(kConversationsRefreshDelay);
  // The two builds may finish in either order; the first is dropped if it ends last, so the
  // page's last list always holds the change.
  auto last_has_bob = [&] {
    // The complete list has two entries, with Bob at 200 ahead of Alice at 100.
    auto named = fx_.emitter().named("conversations_update");
    return !named.empty() && named.back().payload.size() == 2 && named.back().payload[0]["hash"] == kBob;
  };
  ASSERT_TRUE(fx_.run_until(last_has_bob));
  // Leaves time for a late first build to publish, which would replace the list if its older
  // ticket were accepted.
  fx_.advance(1s);
  EXPECT_TRUE(last_has_bob());
  // Two updates appear when the first build publishes before the second, and one when it ends last
  // and is dropped. Neither list may be empty, because Alice's message was stored before both
  // builds.
  EXPECT_LE(updates(), 2u);
  for (const auto& update : fx_.emitter().named("conversations_update")) EXPECT_FALSE(update.payload.empty());
}

}  // namespace
}  // namespace corvanta::runtime::conversations_test
