/*
 * Runs the game read commands and the two history changes by name with JSON arguments against a
 * real database, then compares the answers, the emitted events and the rows left behind. Sessions
 * are inserted directly with SQL, each with one action, so no game has to be played first. Rows of
 * a second identity, named by 32 nines, lie beside those of the active one: a query that forgot
 * its identity filter would show up as an extra or missing row.
 */
#include "corvanta-commands/commands/games/queries.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "corvanta-commands/commands/games/command_testing.hpp"

namespace corvanta::commands {
namespace {

using nlohmann::json;
using games_testing::kLxmfHash;
using games_testing::kPeer;

class GameQueriesTest : public games_testing::GameCommandTest {
 protected:
  // Leaves two unread and one action sent by the contact, which the expected counts below rely on.
  // The values are joined into the SQL text, so they must hold no single quote.
  void store_session(const std::string& sid, const std::string& identity, const std::string& contact, double at) {
    fx_.exec("INSERT INTO app_sessions (session_id, identity_id, app_id, contact_hash, status, metadata, unread, "
             "last_action_at) VALUES ('" + sid + "', '" + identity + "', 'ttt', '" + contact +
             "', 'active', '{\"board\": \"X________\", \"turn\": \"me\"}', 2, " + std::to_string(at) + ")");
    fx_.exec("INSERT INTO app_actions (session_id, identity_id, action_num, command, payload_json, sender) VALUES ('" +
             sid + "', '" + identity + "', 0, 'challenge', '{}', '" + contact + "')");
  }
};

TEST_F(GameQueriesTest, TheInstalledGamesListTheirManifests) {
  auto games = result(call("get_available_games", json::object()));
  ASSERT_EQ(games.size(), 2u);
  const std::vector<std::string> actions = {"challenge", "accept",      "decline",     "move",
                                            "resign",    "draw_offer",  "draw_accept", "draw_decline"};
  // A set, so the order in which the games are listed is left open.
  std::set<std::string> ids;
  for (const auto& game : games) {
    ids.insert(game["app_id"]);
    EXPECT_EQ(game["actions"], json(actions));
    EXPECT_EQ(game["version"], 1);
    EXPECT_EQ(game["max_players"], 2);
    EXPECT_EQ(game["session_type"], "turn_based");
    EXPECT_EQ(game["icon"], game["app_id"]);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"chess", "ttt"}));
}

TEST_F(GameQueriesTest, ListsAndDetailSeeOnlyTheActiveIdentitysRowsLatestFirst) {
  const std::string other_contact(32, 'c');
  store_session("old", kLxmfHash, kPeer, 10);
  store_session("new", kLxmfHash, other_contact, 20);
  // The latest time of the three, so this row would head the list if the identity filter were
  // dropped.
  store_session("theirs", std::string(32, '9'), kPeer, 30);

  auto all = result(call("get_all_game_sessions", json::object()));
  // Times 20 and 10 give "new", then "old".
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["game_id"], "new");
  EXPECT_EQ(all[1]["session_id"], "old");
  // The board entry of the stored metadata comes out as the state of the listed session.
  EXPECT_EQ(all[1]["state"], "X________");
  EXPECT_EQ(all[1]["my_lxmf_hash"], kLxmfHash);

  // The blanks around the hash are dropped before the lookup, and the answer repeats the trimmed
  // form. "new" belongs to the other contact, so one game is left.
  auto active = result(call("get_active_games", {{"hash", "  " + std::string(kPeer) + " "}}));
  EXPECT_EQ(active["hash"], kPeer);
  ASSERT_EQ(active["games"].size(), 1u);
  EXPECT_EQ(active["games"][0]["session_id"], "old");
  // An empty hash is answered with an empty list, not with an error.
  EXPECT_EQ(result(call("get_active_games", {{"hash", ""}})), (json{{"hash", ""}, {"games", json::array()}}));

  auto got = detail(" old ");
  EXPECT_EQ(got["session"]["unread"], 2);
  ASSERT_EQ(got["actions"].size(), 1u);
  EXPECT_EQ(got["actions"][0]["command"], "challenge");
  // Another identity's session reads just like an unknown one.
  EXPECT_EQ(detail("theirs"), (json{{"session", nullptr}, {"actions", json::array()}}));

  // A 130-character id is cut to its first 128 characters.
  const std::string long_id(128, 'l');
  store_session(long_id, kLxmfHash, kPeer, 5);
  EXPECT_EQ(detail(long_id + "zz")["session"]["session_id"], long_id);
}

TEST_F(GameQueriesTest, MarkReadAndDeleteTouchOnlyTheActiveIdentityAndAlwaysReport) {
  store_session("s1", kLxmfHash, kPeer, 10);
  // The same session id under two identities makes two separate rows, so a change by session id
  // alone would hit both.
  store_session("s1", std::string(32, '9'), kPeer, 10);

  EXPECT_EQ(result(call("mark_game_read", {{"sessionId", "s1"}})), json());
  EXPECT_EQ(detail("s1")["session"]["unread"], 0);
  // The event carries the sessions as read after the change, which is why unread is already 0.
  const auto changed = fx_.emitter().named("all_game_sessions").back().payload["sessions"];
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["unread"], 0);
  // Blanks still run (matching nothing) and still report.
  fx_.emitter().clear();
  EXPECT_EQ(result(call("mark_game_read", {{"sessionId", "   "}})), json());
  EXPECT_EQ(game_events(), std::vector<std::string>{"all_game_sessions"});

  // Unlike marking as read, a delete refuses a blank id.
  auto blank = call("delete_game_session", {{"sessionId", "  "}});
  EXPECT_FALSE(blank.resolved);
  EXPECT_EQ(json::parse(blank.json), (json{{"code", "bad_request"}, {"message", "session_id required"}}));

  fx_.emitter().clear();
  EXPECT_EQ(result(call("delete_game_session", {{"sessionId", " s1 "}})), (json{{"session_id", "s1"}}));
  EXPECT_EQ(fx_.emitter().named("game_session_deleted").at(0).payload, (json{{"session_id", "s1"}}));
  EXPECT_EQ(detail("s1")["session"], nullptr);
  // The row left over is the other identity's "s1", and so is the one action below.
  EXPECT_EQ(session_rows("s1"), 1);
  EXPECT_EQ(action_rows("s1"), 1);
  // An unknown session is deleted all the same.
  EXPECT_EQ(result(call("delete_game_session", {{"sessionId", "nope"}})), (json{{"session_id", "nope"}}));
  // One event for "s1" and one for "nope", counted since the last clear.
  EXPECT_EQ(fx_.emitter().count("game_session_deleted"), 2u);

  // A missing id, a number and a repeated key. The raw text goes straight to the wrapper because a
  // json object cannot hold the same key twice.
  for (const char* text : {R"({})", R"({"sessionId": 5})", R"({"sessionId": "a", "sessionId": "b"})"}) {
    SCOPED_TRACE(text);
    auto answer = std::make_shared<std::optional<Answer>>();
    Responder responder = [answer](Answer given) { *answer = std::move(given); };
    fx_.drive(wrappers_.at("delete_game_session").run_task(CommandContext{fx_.state_ptr()}, text, std::move(responder)));
    EXPECT_FALSE(answer->value_or(Answer{.resolved = true}).resolved);
  }
}

}  // namespace
}  // namespace corvanta::commands
