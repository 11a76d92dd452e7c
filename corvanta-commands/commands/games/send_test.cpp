/*
 * Drives the send command through a fixture and checks the outcome at each place it shows: the
 * answer, the emitted events, the router's queue, the stored rows and the game's own state. A move
 * needs a session that both sides have entered, so those tests send a challenge first, let the
 * peer accept, and take the game's state as the mark to compare with later. The failure tests then
 * follow how far an action got before it stopped, since that decides what has to be undone. One
 * test slips a delivery report into the middle of a store through a hooked game. The last two
 * check plain helpers and need no fixture.
 */
#include "corvanta-commands/commands/games/send.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/games/command_testing.hpp"
#include "corvanta-db/app_sessions.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/tick/steps.hpp"
#include "kibu/apps/tictactoe/tictactoe.hpp"
#include "kibu/router/app.hpp"

namespace corvanta::commands {
namespace {

using nlohmann::json;
using games_testing::kLxmfHash;
using games_testing::kPeer;

// The answer expected for a refusal: `ok` false, no message id, and the session id and command as
// the command answers them, which is after trimming.
json refused(const std::string& sid, const std::string& command, const std::string& reason) {
  return game_action_result_payload(false, sid, command, std::nullopt, reason);
}

class SendGameActionTest : public games_testing::GameCommandTest {};

// Tic-tac-toe that calls `on_read` whenever a session is read for storing.
class ObservedTicTacToe final : public kibu::GameApp {
 public:
  explicit ObservedTicTacToe(std::shared_ptr<const base::Clock> clock) : game_(std::move(clock)) {}
  // Runs before the wrapped game is asked, so whatever the hook changes is in place before the
  // metadata is returned. Empty by default, and tested before the call because calling an empty
  // std::function throws.
  std::function<void()> on_read;

  std::string app_id() const override { return game_.app_id(); }
  uint32_t app_version() const override { return game_.app_version(); }
  kibu::AppManifest manifest() const override { return game_.manifest(); }
  kibu::AppOutcome handle_incoming(std::string_view sid, std::string_view command, const kibu::TextMap& payload,
                                   std::string_view from, std::string_view my) override {
    return game_.handle_incoming(sid, command, payload, from, my);
  }
  kibu::OutgoingOutcome handle_outgoing(std::string_view sid, std::string_view command, const kibu::TextMap& payload,
                                        std::string_view my) override {
    return game_.handle_outgoing(sid, command, payload, my);
  }
  kibu::ActionVerdict validate_action(std::string_view sid, std::string_view command, const kibu::TextMap& payload,
                                      std::string_view sender) override {
    return game_.validate_action(sid, command, payload, sender);
  }
  kibu::JsonMap session_metadata(std::string_view sid, std::string_view my) const override {
    if (on_read) on_read();
    return game_.session_metadata(sid, my);
  }
  std::string describe_action(std::string_view command, const kibu::TextMap& payload) const override {
    return game_.describe_action(command, payload);
  }
  std::string delivery_method(std::string_view command) const override { return game_.delivery_method(command); }
  std::optional<kibu::GameSession> snapshot_session(std::string_view sid, std::string_view my) const override {
    return game_.snapshot_session(sid, my);
  }
  void restore_session(std::string_view sid, std::string_view my, std::optional<kibu::GameSession> snapshot) override {
    game_.restore_session(sid, my, std::move(snapshot));
  }

 private:
  // Holds the sessions itself and starts with none, so the wrapper has to be registered before the
  // challenge that opens a session.
  kibu::tictactoe::TicTacToe game_;
};

TEST_F(SendGameActionTest, AChallengeAndMovesAreSentNumberedAndStoredWithTheirEnvelopes) {
  const std::string sid = "a1b2c3d4e5f60718";
  auto challenge = send({{"dest_hash", kPeer}, {"app_id", "ttt"}, {"command", "challenge"}, {"session_id", sid}});
  ASSERT_TRUE(challenge["ok"].get<bool>()) << challenge.dump();
  const std::string first_id = challenge["msg_id"];
  EXPECT_EQ(challenge, game_action_result_payload(true, sid, "challenge", first_id, std::nullopt));
  // Both views of the outcome agree, and the lists went out before and after the send.
  EXPECT_EQ(fx_.emitter().named("game_action_result").back().payload, challenge);
  // The order matters: both lists show the session before the message is queued, then comes the
  // result, and the lists follow again with the new delivery state.
  EXPECT_EQ(game_events(), (std::vector<std::string>{"active_games", "all_game_sessions", "game_action_result",
                                                     "active_games", "all_game_sessions"}));
  EXPECT_EQ(fx_.emitter().named("all_game_sessions").front().payload["sessions"].at(0)["delivery_state"], "pending");
  EXPECT_EQ(fx_.emitter().named("all_game_sessions").back().payload["sessions"].at(0)["delivery_state"], "sending");
  EXPECT_EQ(fx_.emitter().named("active_games").back().payload["games"].at(0)["delivery_state"], "sending");
  {
    // The block gives the lock up before the next send, which has to record its own message in the
    // same map. `at` throws when the message is not tracked, so a missing entry fails the test
    // too.
    std::lock_guard lock(fx_.state().pending_game_actions.mutex);
    const auto& pending = fx_.state().pending_game_actions.value.at(first_id);
    EXPECT_EQ(pending.session_id, sid);
    EXPECT_EQ(pending.identity_id, kLxmfHash);
    EXPECT_EQ(pending.contact_hash, kPeer);
  }
  EXPECT_TRUE(fx_.state().tick_wakeup.try_notified());

  ASSERT_EQ(queued(), 1u);
  auto wire = queued_game(0);
  EXPECT_EQ(wire.tag, "str:kibu.v1");
  EXPECT_EQ(wire.envelope.at("str:a"), "str:ttt.1");
  EXPECT_EQ(wire.envelope.at("str:c"), "str:challenge");
  EXPECT_EQ(wire.envelope.at("str:s"), "str:" + sid);
  // The challenge was sent without a payload, and the envelope still carries an empty map for it.
  EXPECT_EQ(wire.envelope.at("str:p"), "{}");
  ASSERT_TRUE(wire.envelope.at("str:n").starts_with("bin:"));
  // 4 is the length of the "bin:" prefix, which leaves 16 characters for the value itself.
  EXPECT_EQ(wire.envelope.at("str:n").size(), 4u + 16u);

  // The accept reaches the game but adds no row to the action log, which is why one row is still
  // expected after the refused moves.
  peer_accepts(sid);
  // Taken after the accept, so that it is the state each refused move has to leave behind.
  const auto before = app_state(sid);
  struct Refusal {
    json payload;
    std::string reason;
  };
  // A refused move leaves the game as it was and sends and stores nothing.
  for (const auto& r : std::vector<Refusal>{{json{{"i", 9}}, "invalid_move"},
                                            {json{{"i", -1}}, "invalid_move"},
                                            {json(), "invalid_move"},
                                            {json::array({4}), "invalid_move"}}) {
    SCOPED_TRACE(r.payload.dump());
    // The cells count from 0 to 8, so 9 and -1 lie just outside either end. A null payload and an
    // array have no "i" to read and get the same reason.
    EXPECT_EQ(send({{"dest_hash", kPeer}, {"app_id", "ttt"}, {"command", "move"}, {"session_id", sid},
                    {"payload", r.payload}}),
              refused(sid, "move", r.reason));
    EXPECT_EQ(app_state(sid), before);
  }
  // Still the challenge alone, in the queue and in the log, after four refused moves.
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(action_rows(sid), 1);

  auto move = send({{"dest_hash", kPeer}, {"app_id", "ttt"}, {"command", "move"}, {"session_id", sid},
                    {"payload", {{"i", 4}}}});
  ASSERT_TRUE(move["ok"].get<bool>()) << move.dump();
  const auto after_move = app_state(sid);
  // Index 4 is the middle of the nine cells: four blanks, the X, four blanks.
  EXPECT_EQ(after_move.at("metadata")["board"], "____X____");
  // Cell 5 is free, so the turn is what refuses this move: the X at 4 has passed it to the peer.
  EXPECT_EQ(send({{"dest_hash", kPeer}, {"app_id", "ttt"}, {"command", "move"}, {"session_id", sid},
                  {"payload", {{"i", 5}}}}),
            refused(sid, "move", "not_your_turn"));
  EXPECT_EQ(app_state(sid), after_move);
  EXPECT_EQ(queued(), 2u);
  EXPECT_EQ(queued_game(1).envelope.at("str:c"), "str:move");

  auto got = detail(sid);
  EXPECT_EQ(got["session"]["delivery_state"], "sending");
  EXPECT_EQ(got["session"]["contact_hash"], kPeer);
  ASSERT_EQ(got["actions"].size(), 2u);
  // Numbering starts at 0 with the challenge, and the refused moves in between used up no number,
  // so the move gets 1.
  EXPECT_EQ(got["actions"][0]["action_num"], 0);
  EXPECT_EQ(got["actions"][0]["command"], "challenge");
  EXPECT_EQ(got["actions"][0]["sender"], kLxmfHash);
  EXPECT_EQ(got["actions"][1]["action_num"], 1);
  EXPECT_EQ(got["actions"][1]["payload"], (json{{"i", 4}}));
}

TEST_F(SendGameActionTest, ARefusedOrUnknownActionAnswersItsReasonAndChangesNothing) {
  // Written straight to the database, so the game itself has no such session. The
  // "session_terminal" answer below therefore rests on the stored status.
  fx_.exec(
      "INSERT INTO app_sessions (session_id, identity_id, app_id, contact_hash, status) VALUES "
      "('done1', '00112233445566778899aabbccddeeff', 'ttt', 'fedcba9876543210fedcba9876543210', 'completed')");
  // Valid hex digits throughout, so that length is the one thing wrong with this destination.
  const std::string hex70(70, 'a');
  struct Case {
    const char* name;
    json args;
    json expected;
  };
  // The first case also shows trimming: " move " and "  s1  " come back as "move" and "s1"
  // although the destination is refused. A session id left out comes back as "", and so does a
  // command that is a lone tab. An unknown game and a move in a session the game does not have
  // share one reason.
  const std::vector<Case> cases = {
      {"destination too long",
       {{"dest_hash", hex70}, {"app_id", "ttt"}, {"command", " move "}, {"session_id", "  s1  "}},
       refused("s1", "move", "invalid_params")},
      {"destination not hex", {{"dest_hash", std::string(32, 'g')}, {"app_id", "ttt"}, {"command", "move"}},
       refused("", "move", "invalid_params")},
      {"blank app id", {{"dest_hash", kPeer}, {"app_id", "  "}, {"command", "challenge"}, {"session_id", "s2"}},
       refused("s2", "challenge", "invalid_params")},
      {"blank command", {{"dest_hash", kPeer}, {"app_id", "ttt"}, {"command", "\t"}, {"session_id", "s2"}},
       refused("s2", "", "invalid_params")},
      {"finished session", {{"dest_hash", kPeer}, {"app_id", "ttt"}, {"command", "challenge"}, {"session_id", "done1"}},
       refused("done1", "challenge", "session_terminal")},
      {"unknown game", {{"dest_hash", kPeer}, {"app_id", "go"}, {"command", "challenge"}, {"session_id", "s3"}},
       refused("s3", "challenge", "dispatch_failed")},
      {"move in no session", {{"dest_hash", kPeer}, {"app_id", "ttt"}, {"command", "move"}, {"session_id", "s4"},
                              {"payload", {{"i", 1}}}},
       refused("s4", "move", "dispatch_failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx_.emitter().clear();
    EXPECT_EQ(send(c.args), c.expected);
    // The result is the sole game event: these refusals come before any session list is sent out.
    EXPECT_EQ(game_events(), std::vector<std::string>{"game_action_result"});
  }
  EXPECT_EQ(queued(), 0u);
  auto conn = fx_.db().get();
  auto stmt = (*conn)->prepare("SELECT (SELECT COUNT(*) FROM app_sessions) + (SELECT COUNT(*) FROM app_actions)");
  (void)stmt->step();
  // The finished session inserted above is the one row counted: 1 session + 0 actions.
  EXPECT_EQ(stmt->column_int(0), 1);
  EXPECT_TRUE(app_state("s4").empty());
}

TEST_F(SendGameActionTest, AChallengeThatCannotBeQueuedLeavesNoTraceAfterShowingPending) {
  struct Case {
    const char* name;
    std::string dest;
    bool manager;
    std::string reason;
  };
  // Sixteen hex digits make 8 bytes. That passes the argument check, or the reason would be
  // "invalid_params", and fails when the message is queued, which takes 16 bytes. The case without
  // a manager comes last because the loop does not put the manager back.
  const std::vector<Case> cases = {
      {"16-digit destination", "0123456789abcdef", true, "send_failed"},
      {"no manager", kPeer, false, "lxmf_not_initialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.manager) drop_manager();
    fx_.emitter().clear();
    const std::string sid = std::string("f00d") + (c.manager ? "1" : "2");
    EXPECT_EQ(send({{"dest_hash", c.dest}, {"app_id", "ttt"}, {"command", "challenge"}, {"session_id", sid}}),
              refused(sid, "challenge", c.reason));
    // The new session has already been shown as pending, so its removal is announced before the
    // result. No second pair of lists follows.
    EXPECT_EQ(game_events(), (std::vector<std::string>{"active_games", "all_game_sessions", "game_session_deleted",
                                                       "game_action_result"}));
    const auto lists = fx_.emitter().named("all_game_sessions");
    // One session in the second case as well, which shows that the first case left none behind.
    ASSERT_EQ(lists.front().payload["sessions"].size(), 1u);
    EXPECT_EQ(lists.front().payload["sessions"][0]["status"], "pending");
    EXPECT_EQ(fx_.emitter().named("game_session_deleted").at(0).payload, (nlohmann::json{{"session_id", sid}}));
    EXPECT_EQ(session_rows(sid), 0);
    EXPECT_EQ(action_rows(sid), 0);
    EXPECT_TRUE(app_state(sid).empty());
    // Held to the end of the loop body, so it is free again before the next case sends.
    std::lock_guard lock(fx_.state().pending_game_actions.mutex);
    EXPECT_TRUE(fx_.state().pending_game_actions.value.empty());
  }
}

// Unlike a failed challenge, a failed move belongs to a session that was there before it, so the
// session stays and is marked instead of deleted.
TEST_F(SendGameActionTest, AMoveThatCannotBeQueuedPutsTheBoardBackAndMarksTheSessionFailed) {
  const std::string sid = "b0b0b0b0b0b0b0b0";
  ASSERT_TRUE(send({{"dest_hash", kPeer}, {"app_id", "ttt"}, {"command", "challenge"}, {"session_id", sid}})["ok"]);
  peer_accepts(sid);
  const auto before = app_state(sid);
  // Only after the challenge, which needs the manager to be queued.
  drop_manager();
  EXPECT_EQ(send({{"dest_hash", kPeer}, {"app_id", "ttt"}, {"command", "move"}, {"session_id", sid},
                  {"payload", {{"i", 0}}}}),
            refused(sid, "move", "lxmf_not_initialized"));
  EXPECT_EQ(app_state(sid), before);
  auto got = detail(sid);
  EXPECT_EQ(got["session"]["delivery_state"], "failed");
  // The challenge alone: the move that failed left no row.
  EXPECT_EQ(got["actions"].size(), 1u);
}

TEST_F(SendGameActionTest, AnActionReceivedBeforeTheSendIsStoredKeepsItsRowAndTheSendTakesTheNext) {
  const std::string sid = "c0c0c0c0c0c0c0c0";
  ASSERT_TRUE(send({{"dest_hash", kPeer}, {"app_id", "ttt"}, {"command", "challenge"}, {"session_id", sid}})["ok"]);
  peer_accepts(sid);
  // The peer's accept lands in the log while the move is on its way.
  db::AppActionRow received{.session_id = sid, .identity_id = kLxmfHash, .command = "accept",
                            .payload_json = "{}", .sender = kPeer, .timestamp = 1};
  // The row names no number. The append picks the next free one, 1 after the challenge's 0, and
  // the move sent next has to take 2 instead of overwriting it.
  ASSERT_EQ(db::append_app_action(fx_.db(), received), 1);
  ASSERT_TRUE(send({{"dest_hash", kPeer}, {"app_id", "ttt"}, {"command", "move"}, {"session_id", sid},
                    {"payload", {{"i", 0}}}})["ok"]);
  auto actions = detail(sid)["actions"];
  ASSERT_EQ(actions.size(), 3u);
  for (size_t i = 0; i < actions.size(); ++i) EXPECT_EQ(actions[i]["action_num"], i);
  EXPECT_EQ(actions[1]["command"], "accept");
  EXPECT_EQ(actions[2]["command"], "move");
}

TEST_F(SendGameActionTest, MalformedArgumentsAreRefusedByTheFrameAndLargePayloadsPass) {
  // In turn: no values, a number where text is expected, required fields left out, a key given
  // twice, seven values for a record of six fields, and a string in place of the arguments.
  for (const char* text : {R"({"args": []})", R"({"args": [1, "ttt", "move"]})", R"({"args": {"dest_hash": "a"}})",
                           R"({"args": {"dest_hash": "a", "app_id": "ttt", "command": "move", "command": "x"}})",
                           R"({"args": ["a", "b", "c", "d", null, null, 7]})", R"({"args": "x"})"}) {
    SCOPED_TRACE(text);
    auto answer = std::make_shared<std::optional<Answer>>();
    Responder responder = [answer](Answer given) { *answer = std::move(given); };
    // Passed as raw text because a json object could not hold the repeated "command" key.
    fx_.drive(wrappers_.at("send_game_action").run_task(CommandContext{fx_.state_ptr()}, text, std::move(responder)));
    ASSERT_TRUE(answer->has_value());
    EXPECT_FALSE((*answer)->resolved);
  }
  // None of the texts got as far as the command, which would have emitted a result even for a
  // refusal.
  EXPECT_TRUE(game_events().empty());

  json big = json::object();
  for (int i = 0; i < 10000; ++i) big["k" + std::to_string(i)] = i;
  big["text"] = std::string(1 << 20, 'x');
  json nested = 1;
  // Wraps the value 1 in a hundred nested objects, so the payload is deep as well as wide and
  // long.
  for (int i = 0; i < 100; ++i) nested = json{{"n", nested}};
  big["deep"] = nested;
  // A challenge ignores its payload, and the payload is kept with the action.
  auto sent = send({{"dest_hash", kPeer}, {"app_id", "chess"}, {"command", "challenge"}, {"session_id", "big1"},
                    {"payload", big}});
  EXPECT_TRUE(sent["ok"].get<bool>()) << sent.dump().substr(0, 200);
  // 10,002 keys at the top level: the 10,000 numbered ones, "text" and "deep".
  EXPECT_EQ(detail("big1")["actions"][0]["payload"].size(), big.size());
}

TEST_F(SendGameActionTest, AStepReportedWhileTheCommandStoresTheSessionIsNotCoveredByIt) {
  auto game = std::make_shared<ObservedTicTacToe>(fx_.state().clock);
  fx_.state().game_router->register_app(game);
  const std::string sid = "e0e0e0e0e0e0e0e0";
  ASSERT_TRUE(send({{"dest_hash", kPeer}, {"app_id", "ttt"}, {"command", "challenge"}, {"session_id", sid}})["ok"]);
  peer_accepts(sid);
  // The tick reports the newest queued message delivered the first time the session is read
  // after it was queued: while the command writes the session. The tick's own pass runs to
  // its end right there, on a loop of its own.
  std::optional<size_t> armed;  // the queue's length when armed
  game->on_read = [this, &armed] {
    // After the challenge the queue holds 1, so the move is armed with 1. Reads made before the
    // move is queued still see 1 and pass by; the first read that sees 2 goes on.
    if (!armed || queued() == *armed) return;
    // Disarmed before the tick's pass runs, so that a session read during that pass cannot start
    // another one.
    armed.reset();
    std::string id;
    {
      // The lock is given up before the pass below starts. The hex form of the message's hash is
      // the id its delivery is tracked under.
      std::lock_guard lock(fx_.state().lxmf.mutex);
      id = base::to_hex(*fx_.state().lxmf.value->router.pending_outbound.back().hash);
    }
    asio::io_context tick;
    asio::co_spawn(tick, runtime::apply_state_changes(fx_.state_ptr(), {{id, "delivered"}}), asio::detached);
    tick.run();
  };
  struct Case {
    const char* name;
    std::function<json()> act;
  };
  // Both commands write the session after queuing a message, so both have to hold back a step that
  // arrives in between.
  const std::vector<Case> cases = {
      {"move",
       [&] {
         return send({{"dest_hash", kPeer}, {"app_id", "ttt"}, {"command", "move"}, {"session_id", sid},
                      {"payload", {{"i", 4}}}});
       }},
      {"resend", [&] { return result(call("resend_last_game_action", {{"args", {{"session_id", sid}}}})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx_.emitter().clear();
    armed = queued();
    auto answer = c.act();
    ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    // Proves that the hook fired. Without this check, a report that was not made at the intended
    // moment could go unnoticed.
    EXPECT_FALSE(armed);
    // If the command's own write covered the step, the session would be left at "sending".
    EXPECT_EQ(detail(sid)["session"]["delivery_state"], "delivered");
    EXPECT_EQ(fx_.emitter().named("all_game_sessions").back().payload["sessions"].at(0)["delivery_state"], "delivered");
    std::lock_guard lock(fx_.state().pending_game_actions.mutex);
    // Once delivered, the message is no longer tracked.
    EXPECT_EQ(fx_.state().pending_game_actions.value.count(answer["msg_id"]), 0u);
  }
  // The hook refers to `armed`, a local of this test, while the router in the fixture can keep the
  // game beyond it.
  game->on_read = nullptr;
}

TEST(JsonToMsgpackValue, NumbersKeepTheirKindAndObjectsTheirSortedKeys) {
  // json(4) is built from a signed int, yet becomes unsigned: the value's sign decides, not the
  // type json stored it as.
  EXPECT_EQ(json_to_msgpack_value(json(4)), kibu::Value(uint64_t{4}));
  EXPECT_EQ(json_to_msgpack_value(json(-1)), kibu::Value(int64_t{-1}));
  // A whole number written as a float stays a float and does not turn into the integer 4.
  EXPECT_EQ(json_to_msgpack_value(json(4.0)), kibu::Value(4.0));
  EXPECT_EQ(json_to_msgpack_value(json()), kibu::Value());
  EXPECT_EQ(json_to_msgpack_value(json("e2e4")), kibu::Value("e2e4"));
  // Given as b, a and expected as a, b. The values inside the array are converted by the same
  // rules, so its 1 is unsigned too.
  EXPECT_EQ(json_to_msgpack_value(json{{"b", true}, {"a", json::array({1, "x"})}}),
            kibu::Value(kibu::ValueMap{{kibu::Value("a"), kibu::Value(kibu::ValueArray{kibu::Value(uint64_t{1}),
                                                                                        kibu::Value("x")})},
                                       {kibu::Value("b"), kibu::Value(true)}}));
}

TEST(GameTraceLabel, CutsAtEightBytesUnlessThatSplitsACharacter) {
  EXPECT_EQ(game_trace_label("abc"), "abc");
  EXPECT_EQ(game_trace_label("0123456789"), "01234567");
  // Seven digits and a two-byte character make 9 bytes. A cut at 8 would keep the character's
  // first byte without its second, so the label is empty rather than shortened to the seven
  // digits.
  EXPECT_EQ(game_trace_label("0123456\xc3\xa9"), "");
}

}  // namespace
}  // namespace corvanta::commands
