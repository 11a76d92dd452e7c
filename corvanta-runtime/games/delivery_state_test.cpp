/*
 * Checks how the delivery steps of a message end up in the metadata of its game session, and which
 * interface events follow. Each test inserts rows straight into app_sessions, applies state
 * changes, then reads back the columns, the recorded events or both. The last two tests go through
 * pending_game_actions, which ties a message id to a session, and so reach the proof, time-out and
 * release paths as well. Row ages are counted back from the fixture's clock, which a test can
 * advance.
 */
#include "corvanta-runtime/games/delivery_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-runtime/inbound/packets.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/tick/housekeeping.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::game_delivery_state_test {
namespace {

constexpr std::string_view kOwn = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kPeer = "fedcba9876543210fedcba9876543210";

class GameDeliveryStateTest : public ::testing::Test {
 protected:
  // A pending session that the own identity started `age` seconds ago; `metadata` is SQL.
  void add_session(const std::string& id, const std::string& metadata_sql, double age = 10,
                   std::string_view initiator = kOwn, const std::string& contact_sql = "") {
    // The three time columns get this one value, so a row whose updated_at differs from created_at
    // has been written since.
    const double created = now() - age;
    // The statement is joined from text, so metadata and a given contact must be complete SQL
    // literals with their own quotes. That is what lets a test store NULL, a number or a blob
    // where text is usual.
    fx_.exec("INSERT INTO app_sessions (session_id, identity_id, app_id, contact_hash, initiator, status, metadata, "
             "created_at, updated_at, last_action_at) VALUES ('" + id + "', '" + std::string(kOwn) + "', 'chess', " +
             (contact_sql.empty() ? "'" + std::string(kPeer) + "'" : contact_sql) + ", '" + std::string(initiator) +
             "', 'pending', " + metadata_sql + ", " + std::to_string(created) + ", " + std::to_string(created) +
             ", " + std::to_string(created) + ")");
  }
  // Reads one column as text whatever its stored type. The column name is spliced into the SQL and
  // must be a fixed name, while the id is bound.
  std::string column(const std::string& id, const std::string& name) {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare("SELECT CAST(" + name + " AS TEXT) FROM app_sessions WHERE session_id = ?1");
    stmt->bind(1, id);
    // A missing row and a failed step both read as "", whereas a NULL column reads as "NULL".
    if (!stmt->step().value_or(false)) return "";
    return stmt->column_text(0).value_or("NULL");
  }
  // Throws when the row is missing or its metadata is NULL, since neither "" nor "NULL" parses as
  // JSON; call it once a write has stored an object.
  nlohmann::json metadata(const std::string& id) { return nlohmann::json::parse(column(id, "metadata")); }
  double now() const { return fx_.clock().now_timestamp(); }
  void update(const std::string& id, const std::string& delivery_state) {
    fx_.run(update_game_session_delivery_state(fx_.state_ptr(), id, std::string(kOwn), std::string(kPeer),
                                               delivery_state));
  }
  // Keeps the order in which the loader returned the rows; a test that expects several ids sorts
  // them first.
  std::vector<std::string> stale_ids() {
    std::vector<std::string> out;
    for (const auto& s : load_stale_pending_game_sessions(fx_.db(), now())) out.push_back(s.session_id);
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so rows, clock changes and events do not
  // carry over.
  harness::RuntimeFixture fx_;
};

// The second session is there to show that the events carry the changed one and not the whole
// list.
TEST_F(GameDeliveryStateTest, AStepKeepsTheBoardAndIsFollowedByTheSessionAlone) {
  add_session("other", "'{}'");
  add_session("s1", "'{\"board\":\"rnbqkbnr\"}'");
  fx_.clock().advance_seconds(5);
  update("s1", "propagating");
  EXPECT_EQ(metadata("s1"), (nlohmann::json{{"board", "rnbqkbnr"}, {"delivery_state", "propagating"}}));
  // The row was stamped 10 seconds back and the clock then moved on by 5, so updated_at starts 15
  // seconds behind and matches only if the write set it to the current time.
  EXPECT_EQ(std::stod(column("s1", "updated_at")), now());
  const auto events = fx_.emitter().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "active_games");
  EXPECT_EQ(events[0].payload["hash"], kPeer);
  ASSERT_EQ(events[0].payload["games"].size(), 1u);
  EXPECT_EQ(events[0].payload["games"][0]["session_id"], "s1");
  EXPECT_EQ(events[1].name, "all_game_sessions");
  // Both events must carry the same session object, so the second payload is compared with the
  // games of the first.
  EXPECT_EQ(events[1].payload, (nlohmann::json{{"sessions", events[0].payload["games"]}}));
}

TEST_F(GameDeliveryStateTest, AFinalStateIsNeverOverwrittenAndReportsNothing) {
  for (const std::string final_state : {"delivered", "failed", "undelivered"}) {
    const std::string id = "s-" + final_state;
    add_session(id, "'{}'");
    update(id, final_state);
    // The first update did change the row and emitted its own events; without this they would be
    // counted against the second.
    fx_.emitter().clear();
    update(id, "sent");
    EXPECT_EQ(metadata(id)["delivery_state"], final_state);
    EXPECT_EQ(fx_.emitter().events().size(), 0u) << final_state;
  }
}

TEST_F(GameDeliveryStateTest, MetadataThatIsNoObjectIsReplacedByTheState) {
  // Five of these parse as JSON but are no object; the rest do not parse or are not even SQL text.
  // In each case the old content is dropped and the new state becomes the only key.
  const std::vector<std::string> unreadable{"'not json'", "'[1,2]'", "'5'", "'\"text\"'", "'null'", "'true'",
                                            "7", "x'00ff'", "''"};
  for (size_t i = 0; i < unreadable.size(); ++i) {
    const std::string id = "bad" + std::to_string(i);
    add_session(id, unreadable[i]);
    EXPECT_TRUE(write_session_delivery_state(fx_.db(), id, kOwn, "sent", now())) << unreadable[i];
    EXPECT_EQ(metadata(id), (nlohmann::json{{"delivery_state", "sent"}})) << unreadable[i];
  }
  // A state of another type is no final state: it is replaced too.
  add_session("typed", "'{\"delivery_state\":5,\"x\":1}'");
  // Here the metadata is an object, so its other key survives: {"delivery_state":5,"x":1} becomes
  // {"delivery_state":"sent","x":1}.
  EXPECT_TRUE(write_session_delivery_state(fx_.db(), "typed", kOwn, "sent", now()));
  EXPECT_EQ(metadata("typed"), (nlohmann::json{{"delivery_state", "sent"}, {"x", 1}}));
  // No row matches the id, so nothing is written and the result is false.
  EXPECT_FALSE(write_session_delivery_state(fx_.db(), "missing", kOwn, "sent", now()));
}

// The ages lie one second on either side of the limit: 2,591,999 seconds is still young, 2,592,001
// is stale.
TEST_F(GameDeliveryStateTest, OnlyStalePendingChallengesWithoutAFinalStateAreReturned) {
  add_session("young", "'{}'", kStaleGameSessionSeconds - 1);
  add_session("old", "'{}'", kStaleGameSessionSeconds + 1);
  add_session("old-failed", "'{\"delivery_state\":\"failed\"}'", kStaleGameSessionSeconds + 1);
  add_session("old-delivered", "'{\"delivery_state\":\"delivered\"}'", kStaleGameSessionSeconds + 1);
  add_session("old-undelivered", "'{\"delivery_state\":\"undelivered\"}'", kStaleGameSessionSeconds + 1);
  // Started by the peer, so it is left out although it is as old as the others.
  add_session("old-theirs", "'{}'", kStaleGameSessionSeconds + 1, kPeer);
  // Metadata that does not parse counts as holding no state, which keeps the row among the stale
  // ones.
  add_session("old-broken", "'{oops'", kStaleGameSessionSeconds + 1);
  auto ids = stale_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"old", "old-broken", "old-failed"}));
  // A failed one is returned but keeps its state, silently.
  update("old-failed", "undelivered");
  EXPECT_EQ(metadata("old-failed")["delivery_state"], "failed");
  // The refused write must not emit either; this has to be checked before the next update, which
  // does emit.
  EXPECT_EQ(fx_.emitter().events().size(), 0u);
  update("old", "undelivered");
  EXPECT_EQ(metadata("old")["delivery_state"], "undelivered");
}

TEST_F(GameDeliveryStateTest, RowsWithUnreadableColumnsFallBackAsTheStaleCheckSays) {
  // Stored rows of older builds may hold NULL where the current schema refuses it.
  fx_.exec(
      "DROP TABLE app_sessions; CREATE TABLE app_sessions (session_id TEXT, identity_id TEXT, app_id TEXT, "
      "app_version INTEGER DEFAULT 1, contact_hash TEXT, initiator TEXT, status TEXT, metadata TEXT, unread INTEGER "
      "DEFAULT 0, created_at REAL, updated_at REAL, last_action_at REAL)");
  // A row without a readable contact is left out of the stale list, as with the blob below, while
  // one with NULL metadata stays in and can still be given a state.
  add_session("no-contact", "'{}'", kStaleGameSessionSeconds + 1, kOwn, "NULL");
  add_session("blob-contact", "'{}'", kStaleGameSessionSeconds + 1, kOwn, "x'00'");
  add_session("null-metadata", "NULL", kStaleGameSessionSeconds + 1);
  EXPECT_EQ(stale_ids(), (std::vector<std::string>{"null-metadata"}));
  EXPECT_TRUE(write_session_delivery_state(fx_.db(), "null-metadata", kOwn, "undelivered", now()));
  EXPECT_EQ(metadata("null-metadata"), (nlohmann::json{{"delivery_state", "undelivered"}}));
}

TEST_F(GameDeliveryStateTest, AProofOrATimeOutEndsTheGameSendItCarries) {
  add_session("by-proof", "'{\"delivery_state\":\"sent\"}'");
  add_session("by-timeout", "'{\"delivery_state\":\"sent\"}'");
  auto& games = fx_.state().pending_game_actions.value;
  games["m-proof"] = PendingGameAction{"by-proof", std::string(kOwn), std::string(kPeer)};
  games["m-late"] = PendingGameAction{"by-timeout", std::string(kOwn), std::string(kPeer)};
  // One message was sent just now and the other 181 seconds ago, which the time-out run below must
  // treat as too late.
  fx_.state().sent_awaiting_proof.value = {{"m-proof", now()}, {"m-late", now() - 181}};
  // The proof is handled first and ends the tracking of its message, so the time-out run that
  // follows changes the other session alone.
  fx_.run(confirm_delivery_proof(fx_.state_ptr(), "m-proof", 40.0));
  EXPECT_EQ(metadata("by-proof")["delivery_state"], "delivered");
  fx_.run(fail_timed_out_deliveries(fx_.state_ptr()));
  EXPECT_EQ(metadata("by-timeout")["delivery_state"], "failed");
  EXPECT_TRUE(games.empty());
  // One event for each of the two state changes.
  EXPECT_EQ(fx_.emitter().count("all_game_sessions"), 2u);
}

// A held action collects its steps without touching the session until the sending command has done
// its own write. Applied earlier, a step could be overwritten by that write.
TEST_F(GameDeliveryStateTest, StepsOfAHeldSendWaitForItsReleaseAndKeepTheirOrder) {
  add_session("s1", "'{\"delivery_state\":\"pending\"}'");
  add_session("s2", "'{}'");
  auto& games = fx_.state().pending_game_actions.value;
  games["m1"] = PendingGameAction{.session_id = "s1", .identity_id = std::string(kOwn),
                                  .contact_hash = std::string(kPeer), .held = true};
  games["m2"] = PendingGameAction{.session_id = "s2", .identity_id = std::string(kOwn),
                                  .contact_hash = std::string(kPeer), .held = true};
  // The proof overtook the last "sent".
  for (const char* step : {"sent", "delivered", "sent"}) {
    fx_.run(report_game_delivery_step(fx_.state_ptr(), "m1", step));
  }
  // Neither the row nor the interface has seen the three steps yet.
  EXPECT_EQ(metadata("s1")["delivery_state"], "pending");
  EXPECT_EQ(fx_.emitter().events().size(), 0u);
  // The sending command's own write, then its release.
  fx_.exec("UPDATE app_sessions SET metadata = '{\"delivery_state\":\"sending\"}' WHERE session_id = 's1'");
  EXPECT_TRUE(fx_.run(release_game_send(fx_.state_ptr(), "m1")));
  // Replayed in order, "sent" and "delivered" are written and the last "sent" is refused because
  // "delivered" is final. That makes two writes, hence two events below, and "delivered" also
  // removes the tracking entry.
  EXPECT_EQ(metadata("s1")["delivery_state"], "delivered");
  EXPECT_EQ(games.count("m1"), 0u);
  EXPECT_EQ(fx_.emitter().count("all_game_sessions"), 2u);

  // Released with nothing held, a send's steps go through at once.
  EXPECT_FALSE(fx_.run(release_game_send(fx_.state_ptr(), "m2")));
  fx_.run(report_game_delivery_step(fx_.state_ptr(), "m2", "sent"));
  EXPECT_EQ(metadata("s2")["delivery_state"], "sent");
  // "sent" does not end the tracking, so the entry stays for a later proof, and the release has
  // cleared its held flag.
  ASSERT_EQ(games.count("m2"), 1u);
  EXPECT_FALSE(games.at("m2").held);
  // An untracked message and a release of one are nothing to the sessions.
  fx_.emitter().clear();
  fx_.run(report_game_delivery_step(fx_.state_ptr(), "other", "delivered"));
  EXPECT_FALSE(fx_.run(release_game_send(fx_.state_ptr(), "other")));
  EXPECT_EQ(fx_.emitter().events().size(), 0u);
}

}  // namespace
}  // namespace corvanta::runtime::game_delivery_state_test
