/*
 * Plays real games through the send command and then resends, checking the queued messages, the
 * events, the stored rows and the game state. The first test shows that a resend repeats the
 * envelope in a new message and moves nothing. The others cover rows that cannot be resent, which
 * give errors and no events, and a missing LXMF manager, which gives an ordinary answer with ok
 * false.
 */
#include "corvanta-commands/commands/games/resend.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "corvanta-commands/commands/games/command_testing.hpp"
#include "corvanta-commands/commands/games/send.hpp"

namespace corvanta::commands {
namespace {

using nlohmann::json;
using games_testing::kLxmfHash;
using games_testing::kPeer;

class ResendGameActionTest : public games_testing::GameCommandTest {
 protected:
  // The command takes one record, so its fields sit under "args" and not at the top level.
  Answer resend(const json& args) { return call("resend_last_game_action", {{"args", args}}); }
  json error(const Answer& answer) {
    EXPECT_FALSE(answer.resolved) << answer.json;
    return json::parse(answer.json);
  }
};

TEST_F(ResendGameActionTest, TheLastSentEnvelopeGoesOutAgainUnchanged) {
  const std::string sid = "d0d0d0d0d0d0d0d0";
  ASSERT_TRUE(send({{"dest_hash", kPeer}, {"app_id", "ttt"}, {"command", "challenge"}, {"session_id", sid}})["ok"]);
  peer_accepts(sid);
  ASSERT_TRUE(send({{"dest_hash", kPeer}, {"app_id", "ttt"}, {"command", "move"}, {"session_id", sid},
                    {"payload", {{"i", 2}}}})["ok"]);
  // Kept from before the resend, to show below that the game state stays the same.
  const auto board = app_state(sid);
  // Drops the events of the challenge, the accept and the move, so only those of the resend are
  // compared.
  fx_.emitter().clear();

  // The blanks around the id also show that it is trimmed: the answer below carries the plain id.
  auto again = result(resend({{"session_id", " " + sid + " "}, {"delivery_method", "direct"}}));
  ASSERT_TRUE(again["ok"].get<bool>()) << again.dump();
  EXPECT_EQ(again, game_action_result_payload(true, sid, "move", again["msg_id"].get<std::string>(), std::nullopt));
  // The session lists come first and the result last.
  EXPECT_EQ(game_events(), (std::vector<std::string>{"active_games", "all_game_sessions", "game_action_result"}));
  // Challenge, move and resend, at positions 0, 1 and 2, so the comparison below sets the resend
  // against the move.
  ASSERT_EQ(queued(), 3u);
  // The same envelope, nonce included, in a message of its own.
  EXPECT_EQ(queued_game(2).envelope, queued_game(1).envelope);
  EXPECT_EQ(queued_game(2).content, "[KIBU ttt] move");
  EXPECT_EQ(app_state(sid), board);
  // Still the rows of the challenge and the move; the resend adds none.
  EXPECT_EQ(action_rows(sid), 2);
  EXPECT_EQ(detail(sid)["session"]["delivery_state"], "sending");
  // The map is shared with the runtime, so it is read under its mutex. The entry must be filed
  // under the new message id, as that is how delivery steps of the resend find the session.
  std::lock_guard lock(fx_.state().pending_game_actions.mutex);
  EXPECT_EQ(fx_.state().pending_game_actions.value.at(again["msg_id"]).session_id, sid);
}

TEST_F(ResendGameActionTest, MissingSessionsEnvelopesAndBrokenRowsAreRefused) {
  const std::string other(32, '9');
  // Each session is broken in one way. "cut" and "notmap" have a good contact and app id, so they
  // get as far as the unpacking.
  fx_.exec("INSERT INTO app_sessions (session_id, identity_id, app_id, contact_hash) VALUES ('recv', '" +
           std::string(kLxmfHash) + "', 'ttt', '" + kPeer + "'), ('elsewhere', '" + other + "', 'ttt', '" + kPeer +
           "'), ('nocontact', '" + kLxmfHash + "', 'ttt', ''), ('cut', '" + kLxmfHash + "', 'ttt', '" + kPeer +
           "'), ('notmap', '" + kLxmfHash + "', 'ttt', '" + kPeer + "')");
  // The sender column decides what counts as sent: "recv" has an envelope, but from the peer. The
  // x'80' envelopes are never unpacked, since their sessions are refused earlier.
  fx_.exec("INSERT INTO app_actions (session_id, identity_id, action_num, command, sender, envelope_mp) VALUES "
           "('recv', '" + std::string(kLxmfHash) + "', 0, 'challenge', '" + kPeer + "', x'80'), "
           "('elsewhere', '" + other + "', 0, 'move', '" + other + "', x'80'), "
           "('nocontact', '" + kLxmfHash + "', 0, 'move', '" + kLxmfHash + "', x'80'), "
           "('cut', '" + kLxmfHash + "', 0, 'move', '" + kLxmfHash + "', x'85a161'), "
           "('notmap', '" + kLxmfHash + "', 0, 'move', '" + kLxmfHash + "', x'a3616263')");
  struct Case {
    const char* name;
    json args;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"blank id", {{"session_id", "   "}}, "bad_request", "session_id required"},
      {"unknown", {{"session_id", "zzz"}}, "not_found", "session not found"},
      {"another identity's", {{"session_id", "elsewhere"}}, "not_found", "session not found"},
      {"only received", {{"session_id", "recv"}}, "not_found", "no outbound envelope persisted for this session"},
      {"no contact", {{"session_id", "nocontact"}}, "internal_error", "session row missing contact_hash or app_id"},
  };
  // Code and message are compared whole, which also proves the order of the checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error(resend(c.args)), (json{{"code", c.code}, {"message", c.message}}));
  }
  // Only the start of the message is fixed here; what follows is the parser's own text.
  for (const char* sid : {"cut", "notmap"}) {
    SCOPED_TRACE(sid);
    auto refused = error(resend({{"session_id", sid}}));
    EXPECT_EQ(refused["code"], "internal_error");
    EXPECT_TRUE(refused["message"].get<std::string>().starts_with("envelope unpack: ")) << refused.dump();
  }
  // Holds over all the refusals above: none emitted an event or queued a message.
  EXPECT_TRUE(game_events().empty());
  EXPECT_EQ(queued(), 0u);
}

TEST_F(ResendGameActionTest, WithoutAManagerTheResendAnswersSendFailed) {
  const std::string sid = "e0e0e0e0e0e0e0e0";
  ASSERT_TRUE(send({{"dest_hash", kPeer}, {"app_id", "ttt"}, {"command", "challenge"}, {"session_id", sid}})["ok"]);
  // Dropped only after the challenge, which needs the manager to be sent and have its envelope
  // stored.
  drop_manager();
  fx_.emitter().clear();
  auto failed = result(resend({{"session_id", sid}}));
  // The call still resolves, and the command name comes from the stored envelope.
  EXPECT_EQ(failed, game_action_result_payload(false, sid, "challenge", std::nullopt, "send_failed"));
  // No session lists, because a resend that was not queued leaves the row as it was.
  EXPECT_EQ(game_events(), std::vector<std::string>{"game_action_result"});
}

}  // namespace
}  // namespace corvanta::commands
