/*
 * Runs restore and removal against a test database and a real router with tic-tac-toe registered.
 * Each test writes rows straight into the database, calls the functions and then looks at the
 * router's sessions. The first also plays on in a restored game, and the second checks the tables
 * and a second, empty router.
 */
#include "corvanta-runtime/games/restore.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "corvanta-db/app_sessions.hpp"
#include "corvanta-db/db_testing.hpp"
#include "kibu/apps/tictactoe/tictactoe.hpp"
#include "kibu/router/router.hpp"

namespace corvanta::runtime::games_restore_test {
namespace {

const std::string kMe = "bbbb";
const std::string kPeer = "aaaa";

TEST(GameRestore, GamesUnderWayGoBackIntoTheirGameAndGoOn) {
  db::TestDatabase db;
  auto clock = std::make_shared<base::ManualClock>();
  const double now = clock->now_timestamp();
  // One move in: the peer opened with X in cell 0, so the turn is with kMe, who plays O. The moves
  // further down depend on this position.
  const nlohmann::json::object_t state{{"board", "X________"}, {"turn", kMe}, {"first_turn", kPeer},
                                       {"my_marker", "O"},     {"move_count", 1}, {"winner", ""},
                                       {"terminal", ""},       {"draw_offered", false}};
  struct Row {
    const char* sid;
    const char* status;
    const char* app;
    std::string identity;
  };
  // Two of the seven rows qualify, "active" and "pending". Three have an ended status, "chess"
  // names a game that is not registered, and "theirs" belongs to another identity.
  const std::vector<Row> rows = {{"active", "active", "ttt", kMe},         {"pending", "pending", "ttt", kMe},
                                 {"done", "completed", "ttt", kMe},       {"no", "declined", "ttt", kMe},
                                 {"old", "expired", "ttt", kMe},          {"chess", "active", "chess", kMe},
                                 {"theirs", "active", "ttt", "cccc"}};
  for (const auto& r : rows) {
    db::upsert_app_session(db.pool(), {.session_id = r.sid, .identity_id = r.identity, .app_id = r.app,
                                       .contact_hash = kPeer, .initiator = kPeer, .status = r.status,
                                       .metadata = state, .created_at = now, .updated_at = now,
                                       .last_action_at = now});
  }
  kibu::GameRouter router;
  router.register_app(std::make_shared<kibu::tictactoe::TicTacToe>(clock));

  // Only the games under way of this identity and a registered game.
  EXPECT_EQ(restore_game_sessions(router, db.pool(), kMe), 2u);
  // Each id is looked up under "ttt" and kMe, whatever its row said, so this shows that neither
  // "chess" nor "theirs" slipped into this identity's tic-tac-toe sessions.
  for (const char* sid : {"done", "no", "old", "chess", "theirs"}) {
    EXPECT_TRUE(router.session_metadata("ttt", sid, kMe)->empty()) << sid;
  }
  EXPECT_EQ(router.session_metadata("ttt", "pending", kMe)->at("status"), "pending");

  // The restored game takes the user's own move and then the peer's.
  auto mine = router.dispatch_outgoing("ttt", "active", "move", {{"i", kibu::Value::integer(4)}}, kMe);
  // The stored move_count of 1 came back with the session, which is why this move is numbered 2.
  // It puts O in cell 4.
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->text, "[KIBU TTT] Move 2");
  // The peer's reply has to fit the position after that move: X in 0 and O in 4 become "XX__O____"
  // with X added in cell 1, the number goes on to 3, and the turn returns to kMe.
  const kibu::GameEnvelope theirs{{"a", kibu::Value("ttt.1")},
                                  {"c", kibu::Value("move")},
                                  {"s", kibu::Value("active")},
                                  {"p", kibu::encode_string_map({{"i", kibu::Value::integer(1)},
                                                                 {"b", kibu::Value("XX__O____")},
                                                                 {"n", kibu::Value(uint64_t{3})},
                                                                 {"t", kibu::Value(kMe)},
                                                                 {"x", kibu::Value("")}})},
                                  {"n", kibu::Value(kibu::Binary{base::ByteVec(8, 1)})}};
  auto outcome = router.dispatch_incoming(theirs, kPeer, kMe);
  ASSERT_TRUE(outcome);
  // The streamed text is evaluated only when the expectation fails, so *outcome->error is read
  // only when there is an error.
  EXPECT_FALSE(outcome->error) << nlohmann::json(*outcome->error).dump();
  EXPECT_EQ(outcome->session->at("metadata").at("board"), "XX__O____");
}


// Removal has to clear a challenge from three places: its session row, its actions and the game's
// memory. The rows that stay show that nothing else is touched.
TEST(GameRestore, ChallengesNobodyAnsweredLeaveTheDatabaseAndAreNotLoaded) {
  db::TestDatabase db;
  auto clock = std::make_shared<base::ManualClock>();
  const double now = clock->now_timestamp();
  // One second past the limit, so last_action_at is below now minus the limit and the strict
  // comparison in the query matches.
  const double stale = now - unanswered_challenge_seconds() - 1;
  struct Row {
    const char* sid;
    std::string initiator;
    const char* status;
    double at;
    bool stays;
  };
  // Each row that stays misses one condition of the query: "fresh" is too recent, "mine" was
  // started by the identity itself, and "answered" is no longer pending.
  const std::vector<Row> rows = {
      {"unanswered", kPeer, "pending", stale, false},       {"fresh", kPeer, "pending", now - 3600, true},
      {"mine", kMe, "pending", stale, true},                {"answered", kPeer, "active", stale, true},
  };
  for (const auto& r : rows) {
    db::upsert_app_session(db.pool(), {.session_id = r.sid, .identity_id = kMe, .app_id = "ttt", .contact_hash = kPeer,
                                       .initiator = r.initiator, .status = r.status,
                                       .metadata = {{"board", "_________"}}, .created_at = r.at, .updated_at = r.at,
                                       .last_action_at = r.at});
    // Gives each session one action, so the count on app_actions below can tell whether the
    // actions went with the row.
    ASSERT_TRUE(db::append_app_action(db.pool(), {.session_id = r.sid, .identity_id = kMe, .command = "challenge",
                                                  .payload_json = "{}", .sender = r.initiator, .timestamp = r.at}));
  }
  kibu::GameRouter router;
  router.register_app(std::make_shared<kibu::tictactoe::TicTacToe>(clock));
  // Restoring looks at the status and not at the age, so the stale challenge is loaded too. That
  // puts it in the router, where the removal must then drop it.
  ASSERT_EQ(restore_game_sessions(router, db.pool(), kMe), 4u);

  const auto removed = remove_unanswered_challenges(router, db.pool(), now);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].session_id, "unanswered");
  EXPECT_EQ(removed[0].identity_id, kMe);
  // A row that stays must still have its session, its one action and its entry in the router; the
  // removed one must have none of them.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sid);
    const std::string where = std::string(" WHERE session_id = '") + r.sid + "'";
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM app_sessions" + where), r.stays ? 1 : 0);
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM app_actions" + where), r.stays ? 1 : 0);
    EXPECT_EQ(router.session_metadata("ttt", r.sid, kMe)->empty(), !r.stays);
  }
  // A new router over the same database stands for the next start: of the four sessions loaded
  // before, three are left to load.
  kibu::GameRouter restarted;
  restarted.register_app(std::make_shared<kibu::tictactoe::TicTacToe>(clock));
  EXPECT_EQ(restore_game_sessions(restarted, db.pool(), kMe), 3u);
}

}  // namespace
}  // namespace corvanta::runtime::games_restore_test
