/*
 * Drives the router with recording games that note each dispatched call, then with the real
 * tic-tac-toe for rollback. The tables hold one envelope or version text per row, and the rows of
 * the dispatch table share one router and two games, whose records are therefore cleared before
 * each row. Refused input is checked twice over: by the exact error and by the absence of any call
 * to a game.
 */
#include "kibu/router/router.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "kibu/apps/tictactoe/tictactoe.hpp"
#include "kibu/router/stub_app_testing.hpp"

namespace kibu {
namespace {

// Records what reaches it.
class RecordingApp final : public StubGameApp {
 public:
  // The base is built first and gets a copy of `id`; only then is the parameter moved into this
  // class's own field, which exists because the base keeps its copy private.
  explicit RecordingApp(std::string id, std::string tag = "") : StubGameApp(id), id_(std::move(id)), tag_(std::move(tag)) {}
  // The tag travels as the display name, so that two games registered under one id can be told
  // apart in the manifests.
  AppManifest manifest() const override { return {.app_id = id_, .display_name = tag_}; }
  AppOutcome handle_incoming(std::string_view sid, std::string_view command, const TextMap& payload,
                             std::string_view from, std::string_view my) override {
    // One line per call, such as "in S move from my", which fixes the order of the two identities
    // as well as their values.
    calls.push_back("in " + std::string(sid) + " " + std::string(command) + " " + std::string(from) + " " +
                    std::string(my));
    last_payload = payload;
    return {.event = JsonMap{{"tag", tag_}}};
  }
  OutgoingOutcome handle_outgoing(std::string_view sid, std::string_view command, const TextMap& payload,
                                  std::string_view) override {
    calls.push_back("out " + std::string(sid) + " " + std::string(command));
    // The payload is returned unchanged, so a test can compare what it sent with what the envelope
    // carries.
    return {"line", payload};
  }

  std::vector<std::string> calls;
  TextMap last_payload;

 private:
  std::string id_;
  std::string tag_;
};

// The defaults make an envelope that passes the router's checks once `a` names a registered game,
// so a case spells out just the field it changes and those before it. The nonce is a constant,
// which does no harm because dispatch_incoming does not read it.
GameEnvelope envelope(Value a, Value c = Value("move"), Value s = Value("S"), Value p = Value(ValueMap{})) {
  return {{"a", std::move(a)}, {"c", std::move(c)}, {"s", std::move(s)}, {"p", std::move(p)},
          {"n", Value(Binary{base::ByteVec(8, 1)})}};
}

TEST(AppVersion, SplitsAtTheLastDotAndReadsAnUnsignedDecimal) {
  struct Case {
    const char* text;
    std::optional<AppVersion> parsed;
  };
  // 4294967295 and 4294967296 stand on either side of the 32-bit limit. The long run of nines
  // would overflow 64 bits too, so it passes only if parsing stops early.
  const std::vector<Case> cases = {
      {"ttt.7", AppVersion{"ttt", 7}},          {"chess.01", AppVersion{"chess", 1}},
      {"chess.+1", AppVersion{"chess", 1}},     {"chess.4294967295", AppVersion{"chess", 4294967295u}},
      {"my.game.2", AppVersion{"my.game", 2}},  {".3", AppVersion{"", 3}},
      {"chess.-1", std::nullopt},               {"chess.", std::nullopt},
      {"chess.+", std::nullopt},                {"chess.4294967296", std::nullopt},
      {"chess.1a", std::nullopt},               {"chess", std::nullopt},
      {"chess.99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_app_version(c.text), c.parsed) << c.text;
}

TEST(GameRouter, IncomingEnvelopesReachTheApplicationTheyName) {
  GameRouter router;
  auto chess = std::make_shared<RecordingApp>("chess");
  auto dotted = std::make_shared<RecordingApp>("my.game");
  router.register_app(chess);
  router.register_app(dotted);
  struct Case {
    const char* name;
    GameEnvelope envelope;
    std::string error;  // empty: dispatched
    RecordingApp* reached = nullptr;
  };
  // Built complete and then stripped of one key, so the missing "a" is the sole reason for the
  // refusal.
  GameEnvelope no_a = envelope(Value("chess.1"));
  no_a.erase("a");
  // Rows that expect an error leave `reached` null; the loop follows that pointer only when
  // `error` is empty.
  const std::vector<Case> cases = {
      {"version not compared", envelope(Value("chess.7")), "", chess.get()},
      {"two dots", envelope(Value("my.game.1")), "", dotted.get()},
      {"p a string", envelope(Value("chess.1"), Value("move"), Value("S"), Value("text")), "", chess.get()},
      {"empty session id passed on", envelope(Value("chess.1"), Value("move"), Value("")), "", chess.get()},
      {"a missing", no_a, "invalid envelope: missing 'a' key"},
      {"version a letter", envelope(Value("chess.x")), "invalid envelope: invalid app.version format"},
      {"c an integer", envelope(Value("chess.1"), Value(uint64_t{1})), "invalid envelope: missing 'c' key"},
      {"s an integer", envelope(Value("chess.1"), Value("move"), Value(uint64_t{5})),
       "invalid envelope: missing 's' key"},
      {"s not UTF-8", envelope(Value("chess.1"), Value("move"), Value(std::string("\xc3("))),
       "invalid envelope: invalid session id"},
      {"unknown game", envelope(Value("go.1")), "unknown game: go"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chess->calls.clear();
    dotted->calls.clear();
    // A marker that a dispatched call must overwrite. The last row is refused, so the marker is
    // still there when the check after the loop begins.
    chess->last_payload = {{"stale", Value()}};
    auto outcome = router.dispatch_incoming(c.envelope, "from", "my");
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().message();
      ASSERT_EQ(c.reached->calls.size(), 1u);
      // Catches a swap of sender and local identity, which have the same type and would compile
      // either way round.
      EXPECT_TRUE(c.reached->calls[0].ends_with(" from my"));
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), c.error);
      EXPECT_TRUE(chess->calls.empty() && dotted->calls.empty());
    }
  }
  // The text under "p" has to arrive as an empty map, and the marker left by the last row shows
  // that the map was really replaced.
  ASSERT_TRUE(router.dispatch_incoming(envelope(Value("chess.1"), Value("move"), Value("S"), Value("text")), "f", "m"));
  EXPECT_TRUE(chess->last_payload.empty());
}

TEST(GameRouter, ASecondRegistrationReplacesTheFirst) {
  GameRouter router;
  // The test keeps its own pointer, so the first game outlives its replacement and its record can
  // still be read.
  auto first = std::make_shared<RecordingApp>("ttt", "first");
  router.register_app(first);
  router.register_app(std::make_shared<RecordingApp>("ttt", "second"));
  auto outcome = router.dispatch_incoming(envelope(Value("ttt.1")), "f", "m");
  ASSERT_TRUE(outcome);
  // The tag in the event shows which of the two games answered.
  EXPECT_EQ(outcome->event->at("tag"), "second");
  EXPECT_TRUE(first->calls.empty());
  ASSERT_EQ(router.list_manifests().size(), 1u);
  EXPECT_EQ(router.list_manifests()[0].display_name, "second");
}

TEST(GameRouter, OutgoingActionsBecomeEnvelopesWithFreshNonces) {
  GameRouter router;
  auto app = std::make_shared<RecordingApp>("chess");
  router.register_app(app);
  const TextMap payload{{"m", Value("e2e4")}};
  // Both calls are the same in every argument, so a difference between the envelopes under "n" can
  // come only from the nonce.
  auto first = router.dispatch_outgoing("chess", "S", "move", payload, "me");
  auto second = router.dispatch_outgoing("chess", "S", "move", payload, "me");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->text, "line");
  EXPECT_EQ(first->envelope.size(), 5u);
  EXPECT_EQ(first->envelope.at("a"), Value("chess.1"));
  EXPECT_EQ(first->envelope.at("c"), Value("move"));
  EXPECT_EQ(first->envelope.at("s"), Value("S"));
  // Read back as a text-keyed map, since the order of entries in the encoded one is not defined.
  EXPECT_EQ(value_to_string_map(first->envelope.at("p")), payload);
  ASSERT_NE(first->envelope.at("n").get_if<Binary>(), nullptr);
  EXPECT_EQ(first->envelope.at("n").get_if<Binary>()->bytes.size(), 8u);
  // Two draws of 64 random bits agree by chance once in 2^64 runs, so this does not fail in
  // practice.
  EXPECT_NE(first->envelope.at("n"), second->envelope.at("n"));

  // Cleared so that the last check of this test sees only calls caused by the unknown id.
  app->calls.clear();
  auto unknown = router.dispatch_outgoing("go", "S", "move", payload, "me");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), GameError::unknown_game("go"));
  EXPECT_FALSE(router.snapshot_before_outgoing("go", "S", "me"));
  EXPECT_EQ(router.rollback_outgoing("go", "S", "me", std::nullopt).error(), GameError::unknown_game("go"));
  EXPECT_FALSE(router.session_metadata("go", "S", "me"));
  EXPECT_TRUE(app->calls.empty());
}

TEST(GameRouter, RollbackWithoutASnapshotRemovesTheSessionAChallengeMade) {
  GameRouter router;
  router.register_app(std::make_shared<tictactoe::TicTacToe>(std::make_shared<base::ManualClock>()));
  // The session does not exist yet, so the snapshot is empty, and handing that back below must
  // delete what the challenge creates.
  auto snapshot = router.snapshot_before_outgoing("ttt", "new-game", "me");
  EXPECT_FALSE(snapshot);
  ASSERT_TRUE(router.dispatch_outgoing("ttt", "new-game", "challenge", {}, "me"));
  EXPECT_EQ(router.session_metadata("ttt", "new-game", "me")->at("status"), "pending");
  ASSERT_TRUE(router.rollback_outgoing("ttt", "new-game", "me", std::move(snapshot)));
  // The optional itself is filled, because "ttt" is registered; it is the object inside that is
  // empty once the session has gone.
  EXPECT_TRUE(router.session_metadata("ttt", "new-game", "me")->empty());
  // And a version 7 envelope of the same game is tic-tac-toe's too.
  auto outcome = router.dispatch_incoming(envelope(Value("ttt.7"), Value("challenge"), Value("g2")), "peer", "me");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->session->at("app_id"), "ttt");
}

}  // namespace
}  // namespace kibu
