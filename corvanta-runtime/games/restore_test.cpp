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
  const nlohmann::json::object_t state{{"board", "X________"}, {"turn", kMe}, {"first_turn", kPeer},
                                       {"my_marker", "O"},     {"move_count", 1}, {"winner", ""},
                                       {"terminal", ""},       {"draw_offered", false}};
  struct Row {
    const char* sid;
    const char* status;
    const char* app;
    std::string identity;
  };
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
  for (const char* sid : {"done", "no", "old", "chess", "theirs"}) {
    EXPECT_TRUE(router.session_metadata("ttt", sid, kMe)->empty()) << sid;
  }
  EXPECT_EQ(router.session_metadata("ttt", "pending", kMe)->at("status"), "pending");

  // The restored game takes the user's own move and then the peer's.
  auto mine = router.dispatch_outgoing("ttt", "active", "move", {{"i", kibu::Value::integer(4)}}, kMe);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->text, "[KIBU TTT] Move 2");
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
  EXPECT_FALSE(outcome->error) << nlohmann::json(*outcome->error).dump();
  EXPECT_EQ(outcome->session->at("metadata").at("board"), "XX__O____");
}

}  // namespace
}  // namespace corvanta::runtime::games_restore_test
