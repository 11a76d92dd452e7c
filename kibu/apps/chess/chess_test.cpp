/*
 * Runs games between two separate Chess apps and checks what each stores. Match takes an action
 * out of one app's handle_outgoing and hands the resulting payload to the other's handle_incoming,
 * so a test sees the sender's text beside the receiver's event or error. To try an action the
 * other side would not have sent, a test calls one app directly. State is read back through
 * snapshot_session, and equal snapshots from before and after show that a refused action stored
 * nothing. Time comes from a manual clock and colours from a settable coin, so neither varies
 * between runs.
 */
#include "kibu/apps/chess/chess.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "kibu/apps/chess/chess_testing.hpp"
#include "kibu/apps/chess/state.hpp"
#include "kibu/envelope/json.hpp"

namespace kibu::chess::chess_test {
namespace {

using testing::kScholarsMate;
using testing::knight_shuffles;

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";  // challenges
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";  // accepts
const std::string kSid = "g1";

// Two players, each with its own app; every action goes out of one and into the other, as
// over the network. B's coin makes A White unless a test says otherwise.
struct Match {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  uint32_t coin = 0;
  // The lambda reads coin at each toss, so a test may set it after construction. It holds this, so
  // a Match must stay where it was built: in a copy the apps would still read the first one's
  // coin.
  Chess a{clock, [this] { return coin; }};
  Chess b{clock, [this] { return coin; }};

  Chess& app(const std::string& who) { return who == kA ? a : b; }
  const std::string& other(const std::string& who) { return who == kA ? kB : kA; }

  struct Exchange {
    OutgoingOutcome sent;
    AppOutcome received;
  };
  // The payload the sender returns is delivered even when the sender refused and left it empty.
  // One call therefore exercises both sides, and sent and received have to be checked separately.
  Exchange act(const std::string& who, std::string_view command, TextMap payload = {}) {
    Exchange e;
    e.sent = app(who).handle_outgoing(kSid, command, payload, who);
    e.received = app(other(who)).handle_incoming(kSid, command, e.sent.payload, who, other(who));
    return e;
  }
  void start() {
    act(kA, "challenge");
    act(kB, "accept");
  }
  // Plays `moves` alternately from White (A), each checked by the other side.
  void play(const std::vector<std::string>& moves) {
    // Each call starts with A again, so a second play is right only after an even number of plies,
    // and while A is White.
    std::string mover = kA;
    for (const auto& m : moves) {
      auto e = act(mover, "move", TextMap{{"m", Value(m)}});
      // An empty payload is how a refused move shows, as the text is filled either way. A failed
      // ASSERT leaves play but not the calling test.
      ASSERT_FALSE(e.sent.payload.empty()) << m << ": " << e.sent.text;
      ASSERT_FALSE(e.received.error) << m << ": " << nlohmann::json(*e.received.error).dump();
      mover = other(mover);
    }
  }
  // Needs a stored session, as the optional is dereferenced unchecked. The map is a copy, so the
  // [] in the tests, which inserts a null for a missing key, does not reach the app's state.
  JsonMap state(const std::string& who) { return app(who).snapshot_session(kSid, who)->metadata; }
  std::string status(const std::string& who) { return app(who).snapshot_session(kSid, who)->status; }
};



std::string error_msg(const AppOutcome& out) {
  return out.error ? out.error->at("msg").get<std::string>() : std::string("(none)");
}

TEST(ChessActions, AcceptTossesForWhiteAndBothSidesAgreeOnColoursAndTheFirstMoves) {
  for (uint32_t coin : {0u, 1u}) {
    Match m;
    m.coin = coin;
    m.act(kA, "challenge");
    // Pins the key set of a pending game by its size: adding or dropping a metadata key changes
    // this number.
    EXPECT_EQ(m.state(kA).size(), 14u);
    EXPECT_EQ(m.status(kB), "pending");
    auto early = m.a.handle_outgoing(kSid, "move", TextMap{{"m", Value("e2e4")}}, kA);
    EXPECT_EQ(early.text, "[KIBU Chess] Not your turn");
    EXPECT_TRUE(early.payload.empty());

    auto accepted = m.act(kB, "accept");
    const std::string white = coin == 1 ? kB : kA;
    EXPECT_EQ(accepted.sent.payload, (TextMap{{"w", Value(white)}}));
    for (const std::string& who : {kA, kB}) {
      auto s = m.state(who);
      EXPECT_EQ(m.status(who), "active");
      EXPECT_EQ(s["my_color"], who == white ? "w" : "b");
      EXPECT_EQ(s["first_turn"], white);
      EXPECT_EQ(s["turn"], white);
      EXPECT_EQ(s["legal_moves"].size(), 20u);
      EXPECT_EQ(s["moves"], nlohmann::json::array());
      EXPECT_TRUE(s["draw_offer_reason"].is_null());
    }
    EXPECT_EQ(m.a.snapshot_session(kSid, kA)->contact_hash, kB);

    auto first = m.act(white, "move", TextMap{{"m", Value("e2e4")}});
    EXPECT_EQ(first.sent.text, "[KIBU Chess] e2e4");
    // n is the number of plies before this move, so the first has 0. An empty x says that the game
    // goes on.
    EXPECT_EQ(first.sent.payload, (TextMap{{"m", Value("e2e4")}, {"n", Value(uint64_t{0})}, {"x", Value("")}}));
    EXPECT_FALSE(first.received.error);
    for (const std::string& who : {kA, kB}) {
      EXPECT_EQ(m.state(who)["move_count"], 1);
      EXPECT_EQ(m.state(who)["turn"], m.other(white));
      EXPECT_EQ(m.state(who)["fen"], "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
    }
    EXPECT_EQ((*first.received.event)["payload"]["m"], "e2e4");
  }
}

TEST(ChessActions, MateAndStalemateEndTheGameOnBothSides) {
  Match m;
  m.start();
  // The last move is held back for act below, where its text and payload can be inspected.
  m.play(std::vector<std::string>(kScholarsMate.begin(), kScholarsMate.end() - 1));
  auto mate = m.act(kA, "move", TextMap{{"m", Value("h5f7")}});
  EXPECT_EQ(mate.sent.text, "[KIBU Chess] h5f7# (checkmate)");
  // Six plies came before, hence n = 6. A move that ends the game adds the reason r, and a win
  // also w, which the stalemate payload further down lacks.
  EXPECT_EQ(mate.sent.payload, (TextMap{{"m", Value("h5f7")},
                                        {"n", Value(uint64_t{6})},
                                        {"x", Value("win")},
                                        {"r", Value("cm")},
                                        {"w", Value(kA)}}));
  for (const std::string& who : {kA, kB}) {
    auto s = m.state(who);
    EXPECT_EQ(m.status(who), "completed") << who;
    EXPECT_EQ(s["terminal"], "win");
    EXPECT_EQ(s["terminal_reason"], "cm");
    EXPECT_EQ(s["winner"], kA);
    EXPECT_EQ(s["turn"], "");
    EXPECT_EQ(s["in_check"], true);
  }

  Match s;
  s.start();
  // After these eighteen plies White's c8e6 leaves Black without a legal move while the king on g6
  // is not attacked.
  const std::vector<std::string> loyd{"e2e3", "a7a5", "d1h5", "a8a6", "h5a5", "h7h5", "h2h4", "a6h6", "a5c7", "f7f6",
                                      "c7d7", "e8f7", "d7b7", "d8d3", "b7b8", "d3h7", "b8c8", "f7g6"};
  s.play(loyd);
  auto stalemate = s.act(kA, "move", TextMap{{"m", Value("c8e6")}});
  EXPECT_EQ(stalemate.sent.text, "[KIBU Chess] Draw (stalemate)");
  EXPECT_EQ(stalemate.sent.payload,
            (TextMap{{"m", Value("c8e6")}, {"n", Value(uint64_t{18})}, {"x", Value("draw")}, {"r", Value("sm")}}));
  EXPECT_FALSE(stalemate.received.error);
  EXPECT_EQ(s.state(kB)["terminal_reason"], "sm");
  EXPECT_EQ(s.status(kB), "completed");
}

TEST(ChessActions, LocallyRefusedMovesChangeNothing) {
  Match m;
  m.start();
  // With the f1 bishop and the g1 knight gone, White may castle. e1g1 is refused all the same,
  // because castling is written as the king onto its rook, and e1h1 at the end goes through.
  m.play({"e2e4", "e7e5", "g1f3", "b8c6", "f1c4", "g8f6"});
  const auto before = m.a.snapshot_session(kSid, kA);
  struct Case {
    std::string move;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"e1g1", "[KIBU Chess] Illegal move: e1g1"},
                                         {"e9e4", "[KIBU Chess] Invalid UCI: e9e4"},
                                         {"", "[KIBU Chess] Invalid UCI: "},
                                         {"e4e5", "[KIBU Chess] Illegal move: e4e5"}}) {
    auto out = m.a.handle_outgoing(kSid, "move", TextMap{{"m", Value(c.move)}}, kA);
    EXPECT_EQ(out.text, c.text);
    EXPECT_TRUE(out.payload.empty());
    EXPECT_EQ(m.a.snapshot_session(kSid, kA), before);
  }
  EXPECT_EQ(m.b.handle_outgoing(kSid, "move", TextMap{{"m", Value("a7a6")}}, kB).text, "[KIBU Chess] Not your turn");
  EXPECT_EQ(m.a.handle_outgoing("nope", "move", TextMap{{"m", Value("e1h1")}}, kA).text,
            "[KIBU Chess] Session not found");
  EXPECT_EQ(m.act(kA, "move", TextMap{{"m", Value("e1h1")}}).sent.text, "[KIBU Chess] e1h1");
  EXPECT_EQ(m.state(kB)["fen"], "r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQ1RK1 b kq - 5 4");
}

TEST(ChessActions, ReceivedActionsAreCheckedAgainstTheReceiversCopy) {
  Match m;
  m.act(kA, "challenge");
  // A repeated challenge returns the stored game, unchanged and without a notice.
  auto again = m.b.handle_incoming(kSid, "challenge", {}, kA, kB);
  EXPECT_FALSE(again.event);
  EXPECT_EQ(again.session, m.b.session_metadata(kSid, kB));
  // draw_claim is the event type the receiver reports when a claim holds; as an incoming command
  // it is unknown.
  EXPECT_EQ(error_msg(m.b.handle_incoming(kSid, "draw_claim", {}, kA, kB)), "Unknown command: draw_claim");
  EXPECT_EQ(error_msg(m.b.handle_incoming("other", "resign", {}, kA, kB)), "Unknown session");
  // An accept must name White.
  EXPECT_EQ(error_msg(m.a.handle_incoming(kSid, "accept", TextMap{{"w", Value("")}}, kB, kA)),
            "ACCEPT missing white-player hash");
  EXPECT_EQ(m.status(kA), "pending");
  m.act(kB, "accept");
  EXPECT_EQ(error_msg(m.a.handle_incoming(kSid, "accept", TextMap{{"w", Value(kA)}}, kB, kA)),
            "illegal transition: cannot apply 'accept' to session in 'active' state");

  // A move from the player not to move, and a forged result, are refused with the game as it was.
  const auto before = m.b.snapshot_session(kSid, kB);
  // The turn is A's and n is right, so the one fault is that e7e5 would have White move a black
  // pawn.
  auto forged = m.b.handle_incoming(kSid, "move", TextMap{{"m", Value("e7e5")}, {"n", Value(uint64_t{0})}}, kA, kB);
  EXPECT_EQ(error_msg(forged), "Move e7e5 is not legal from current position");
  EXPECT_EQ((*forged.error)["code"], "invalid_move");
  EXPECT_EQ((*forged.error)["ref"], "move");
  // This refusal hands back the unchanged game as well, unlike the refusal of a wrong sender,
  // which returns no session.
  EXPECT_EQ(forged.session, session_to_json(*before));
  EXPECT_EQ(error_msg(m.a.handle_incoming(kSid, "move", TextMap{{"m", Value("e7e5")}}, kB, kA)), "Not your turn");
  EXPECT_EQ(m.b.snapshot_session(kSid, kB), before);
  // The peer's error passes through as it came.
  auto error = m.b.handle_incoming(kSid, "error", TextMap{{"code", Value("x")}, {"msg", Value("y")}}, kA, kB);
  EXPECT_EQ(*error.error, (JsonMap{{"code", "x"}, {"msg", "y"}}));
}

TEST(ChessActions, DeclineByTheChallengerIsACancellation) {
  for (const std::string& who : {kA, kB}) {
    Match m;
    m.act(kA, "challenge");
    // The same command from either side ends in declined. Who sent it shows in the text and in a
    // metadata key that is missing, not false, when the challenged player declines.
    auto e = m.act(who, "decline");
    EXPECT_EQ(e.sent.text, who == kA ? "[KIBU Chess] Challenge cancelled" : "[KIBU Chess] Challenge declined");
    for (const std::string& side : {kA, kB}) {
      EXPECT_EQ(m.status(side), "declined");
      EXPECT_EQ(m.state(side).contains("cancelled_by_initiator"), who == kA) << side;
    }
  }
}

TEST(ChessActions, DrawClaimsCountOnlyWhereTheReceiverFindsThemToo) {
  // Twice at the start position: a threefold claim is only an offer, on both sides.
  Match m;
  m.start();
  // One round is four plies that bring the knights home, so the start position has now stood
  // twice, at ply 0 and at ply 4.
  m.play(knight_shuffles(1));
  auto weak = m.act(kA, "draw_offer", TextMap{{"r", Value("3fr")}});
  EXPECT_EQ(weak.sent.text, "[KIBU Chess] Claimed threefold repetition");
  // The claim goes out as it was made, and its text says Claimed although it does not hold. The
  // receiver decides by its own copy of the game what it is worth.
  EXPECT_EQ(weak.sent.payload, (TextMap{{"r", Value("3fr")}}));
  EXPECT_EQ(m.state(kA)["terminal"], "");
  EXPECT_EQ(m.status(kA), "active");
  EXPECT_EQ((*weak.received.event)["type"], "draw_offer");
  EXPECT_EQ(m.state(kB)["draw_offered"], true);

  // A third time: the claim ends the game on both sides.
  m.play({"g1f3", "g8f6", "f3g1", "f6g8"});
  EXPECT_EQ(m.state(kB)["draw_offered"], false);
  auto holds = m.act(kA, "draw_offer", TextMap{{"r", Value("3fr")}});
  // The command sent is still draw_offer; the event becomes draw_claim because the claim now holds
  // on the receiver's copy.
  EXPECT_EQ((*holds.received.event)["type"], "draw_claim");
  for (const std::string& who : {kA, kB}) {
    EXPECT_EQ(m.status(who), "completed");
    EXPECT_EQ(m.state(who)["terminal"], "draw");
    EXPECT_EQ(m.state(who)["terminal_reason"], "3fr");
    EXPECT_EQ(m.state(who)["turn"], "");
  }
  // The game is over: a second claim, a resignation or an acceptance cannot rewrite it.
  for (std::string_view command : {"draw_offer", "resign", "draw_accept"}) {
    const auto kept = m.b.snapshot_session(kSid, kB);
    auto out = m.act(kA, command, command == "draw_offer" ? TextMap{{"r", Value("3fr")}} : TextMap{});
    if (command != "draw_offer") {
      EXPECT_EQ(error_msg(out.received), "illegal transition: cannot apply '" + std::string(command) +
                                             "' to session in 'completed' state");
    }
    EXPECT_EQ(m.b.snapshot_session(kSid, kB)->status, "completed");
    EXPECT_EQ(m.b.snapshot_session(kSid, kB)->metadata.at("terminal_reason"), kept->metadata.at("terminal_reason"));
    EXPECT_EQ(m.state(kA)["terminal_reason"], "3fr") << command;
  }

  // After a hundred quiet plies the fifty-move claim holds, and a threefold claim is only an offer.
  Match fifty;
  fifty.start();
  // 25 rounds of four plies put the halfmove clock at 100, which is fifty moves a side. The start
  // position has stood 26 times by then, yet the state holds one reason, 50m, and a 3fr claim ends
  // nothing.
  fifty.play(knight_shuffles(25));
  auto threefold = fifty.act(kA, "draw_offer", TextMap{{"r", Value("3fr")}});
  EXPECT_EQ((*threefold.received.event)["type"], "draw_offer");
  EXPECT_EQ(fifty.status(kB), "active");
  EXPECT_EQ(fifty.state(kA)["draw_offer_reason"], "50m");
  auto claim = fifty.act(kA, "draw_offer", TextMap{{"r", Value("50m")}});
  EXPECT_EQ(claim.sent.text, "[KIBU Chess] Claimed fifty-move rule");
  for (const std::string& who : {kA, kB}) {
    EXPECT_EQ(fifty.status(who), "completed");
    EXPECT_EQ(fifty.state(who)["terminal_reason"], "50m");
  }
  // A claim with a code nobody knows is an offer.
  Match unknown;
  unknown.start();
  auto odd = unknown.act(kA, "draw_offer", TextMap{{"r", Value("zzz")}});
  EXPECT_EQ(odd.sent.text, "[KIBU Chess] Offered a draw");
  EXPECT_EQ((*odd.received.event)["type"], "draw_offer");
}

TEST(ChessActions, ADrawByAgreementNeedsTheReceiversOwnStandingOffer) {
  {
    // Nobody offered: an acceptance from the peer is refused and nothing is stored.
    Match m;
    m.start();
    const auto before = m.a.snapshot_session(kSid, kA);
    auto unasked = m.act(kB, "draw_accept");
    EXPECT_EQ(error_msg(unasked.received), "No draw offer to accept");
    EXPECT_EQ(m.a.snapshot_session(kSid, kA), before);
    // The key appears once this side has sent an offer, so before that it is missing and not
    // false.
    EXPECT_FALSE(m.state(kA).contains("draw_offer_sent"));
  }
  {
    // A's offer, withdrawn by its own move, can no longer be accepted.
    Match m;
    m.start();
    m.act(kA, "draw_offer");
    EXPECT_EQ(m.state(kA)["draw_offer_sent"], true);
    m.play({"e2e4"});
    EXPECT_EQ(m.state(kA)["draw_offer_sent"], false);
    // The offer went with A's own move, so B's late acceptance finds nothing to accept on A's copy
    // and the game stays active.
    EXPECT_EQ(error_msg(m.act(kB, "draw_accept").received), "No draw offer to accept");
    EXPECT_EQ(m.status(kA), "active");
  }
  {
    // A standing offer is accepted on both sides.
    Match m;
    m.start();
    m.play({"e2e4", "e7e5"});
    m.act(kA, "draw_offer");
    auto agreed = m.act(kB, "draw_accept");
    EXPECT_EQ(agreed.sent.text, "[KIBU Chess] Draw accepted");
    EXPECT_FALSE(agreed.received.error);
    for (const std::string& who : {kA, kB}) {
      EXPECT_EQ(m.status(who), "completed");
      EXPECT_EQ(m.state(who)["terminal_reason"], "agr");
    }
  }
  {
    // A declined offer is gone too, and so is one answered by the peer's own offer.
    Match m;
    m.start();
    m.act(kA, "draw_offer");
    EXPECT_EQ(m.act(kB, "draw_decline").sent.text, "[KIBU Chess] Declined draw offer");
    EXPECT_EQ(m.state(kA)["draw_offer_sent"], false);
    // A declined offer may be made again at once. B's own offer in return then takes its place: A
    // holds an offer received and none sent.
    m.act(kA, "draw_offer");
    m.act(kB, "draw_offer");
    EXPECT_EQ(m.state(kA)["draw_offer_sent"], false);
    EXPECT_EQ(m.state(kA)["draw_offered"], true);
  }
}

TEST(ChessActions, ResignationEndsOnlyAGameUnderWay) {
  Match m;
  m.start();
  m.play({"e2e4"});
  auto resigned = m.act(kB, "resign");
  EXPECT_EQ(resigned.sent.text, "[KIBU Chess] Resigned.");
  for (const std::string& who : {kA, kB}) {
    EXPECT_EQ(m.status(who), "completed");
    EXPECT_EQ(m.state(who)["winner"], kA);
    EXPECT_EQ(m.state(who)["terminal_reason"], "rsn");
  }
  // The winner's own resignation afterwards changes nothing on either side.
  auto late = m.act(kA, "resign");
  EXPECT_EQ(late.sent.text, "[KIBU Chess] Resigned.");
  EXPECT_TRUE(late.sent.payload.empty());
  EXPECT_EQ(m.state(kA)["winner"], kA);
  EXPECT_EQ(m.state(kB)["winner"], kA);
  // A pending challenge cannot be resigned either.
  Match p;
  p.act(kA, "challenge");
  EXPECT_EQ(error_msg(p.act(kA, "resign").received),
            "illegal transition: cannot apply 'resign' to session in 'pending' state");
  EXPECT_EQ(p.state(kA)["terminal"], "");
}

TEST(ChessActions, OnlyTheOpponentActsAndOnlyTheChallengedAccepts) {
  const std::string kC = "cccccccccccccccccccccccccccccccc";
  struct Case {
    const char* name;
    // false leaves the challenge pending; true has B accept and A play e2e4, so that Black is to
    // move and the next ply is 1.
    bool started;
    std::string on;  // whose copy
    std::string from;
    std::string command;
    TextMap payload;
    std::string msg;
  };
  // A sender must be the other player: neither a stranger nor, as in the last case, the receiver
  // itself will do. The first and third cases do come from the opponent and fail on something
  // else, the role of the sender and the White that is named.
  const std::vector<Case> cases = {
      {"the challenger's own accept", false, kB, kA, "accept", {{"w", Value(kA)}}, "Only the challenged player accepts"},
      {"a third party's decline", false, kB, kC, "decline", {}, "Sender is not this session's opponent"},
      {"an accept naming a stranger White", false, kA, kB, "accept", {{"w", Value(kC)}},
       "ACCEPT names a White who is not a player"},
      {"a third party's resignation", true, kA, kC, "resign", {}, "Sender is not this session's opponent"},
      {"a third party's draw offer", true, kB, kC, "draw_offer", {}, "Sender is not this session's opponent"},
      {"a third party's move", true, kB, kC, "move", {{"m", Value("e7e5")}, {"n", Value(uint64_t{1})}},
       "Sender is not this session's opponent"},
      {"this side's own resignation sent back", true, kA, kA, "resign", {}, "Sender is not this session's opponent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Match m;
    m.act(kA, "challenge");
    if (c.started) {
      m.act(kB, "accept");
      m.play({"e2e4"});
    }
    const auto before = m.app(c.on).snapshot_session(kSid, c.on);
    auto in = m.app(c.on).handle_incoming(kSid, c.command, c.payload, c.from, c.on);
    EXPECT_EQ(error_msg(in), c.msg);
    EXPECT_FALSE(in.session);
    EXPECT_EQ(m.app(c.on).snapshot_session(kSid, c.on), before);
  }
}

TEST(ChessActions, ASessionRunsOutOfTimeOnEitherSideWhateverTheAction) {
  Match m;
  m.start();
  m.play({"e2e4"});
  // The seven days of an active game plus an hour and a second. The extra matters: 3599 seconds
  // past its term a session still accepts an action, as the one named blank shows further down.
  m.clock->advance_seconds(7 * 86400.0 + 3601);
  auto in = m.a.handle_incoming(kSid, "move", {{"m", Value("e7e5")}, {"n", Value(uint64_t{1})}}, kB, kA);
  EXPECT_EQ(error_msg(in), "Session expired");
  EXPECT_EQ(m.status(kA), "expired");
  // B's copy was not touched by A's refusal. Each side finds the expiry for itself when an action
  // reaches it, and stores it then.
  auto out = m.b.handle_outgoing(kSid, "resign", {}, kB);
  EXPECT_EQ(out.text, "[KIBU Chess] Session expired");
  EXPECT_EQ(m.status(kB), "expired");
  // A pending challenge has a day.
  Match p;
  p.act(kA, "challenge");
  p.clock->advance_seconds(86400.0 + 3601);
  EXPECT_EQ(p.b.handle_outgoing(kSid, "accept", {}, kB).text, "[KIBU Chess] Session expired");
  EXPECT_EQ(p.status(kB), "expired");
}

TEST(ChessActions, ASecondAcceptDoesNotRestartTheGame) {
  Match m;
  m.start();
  m.play({"e2e4", "e7e5"});
  const auto before = m.b.snapshot_session(kSid, kB);
  // A second toss would now make B White, so an unchanged snapshot shows that none took effect.
  m.coin = 1;
  auto again = m.b.handle_outgoing(kSid, "accept", {}, kB);
  EXPECT_EQ(again.text, "[KIBU Chess] Challenge accepted");
  // The text is that of a first accept; the empty payload is what tells the two apart.
  EXPECT_TRUE(again.payload.empty());
  EXPECT_EQ(m.b.snapshot_session(kSid, kB), before);
}

TEST(ChessActions, TextsAndDeliveryOfEveryCommand) {
  Match m;
  m.start();
  struct Case {
    std::string command;
    TextMap payload;
    std::string outgoing;
    std::string described;
  };
  // The order counts, as the cases share the session named other. It does not exist until the
  // challenge row, so the decline before that reads as declined; afterwards B is the challenger
  // and the same command reads as cancelled. describe_action is given no session and says declined
  // both times.
  const std::vector<Case> cases{
      {"draw_offer", {}, "[KIBU Chess] Offered a draw", "[KIBU Chess] Offered a draw"},
      {"draw_offer", {{"r", Value("50m")}}, "[KIBU Chess] Claimed fifty-move rule", "[KIBU Chess] Claimed fifty-move rule"},
      {"draw_decline", {}, "[KIBU Chess] Declined draw offer", "[KIBU Chess] Draw declined"},
      {"draw_claim", {{"r", Value("3fr")}}, "[KIBU Chess] draw_claim", "[KIBU Chess] draw_claim"},
      {"accept", {}, "[KIBU Chess] Challenge accepted", "[KIBU Chess] Challenge accepted"},
      {"draw_accept", {}, "[KIBU Chess] Draw accepted", "[KIBU Chess] Draw accepted"},
      {"resign", {}, "[KIBU Chess] Resigned.", "[KIBU Chess] Resigned."},
      {"decline", {}, "[KIBU Chess] Challenge declined", "[KIBU Chess] Challenge declined"},
      {"challenge", {}, "[KIBU Chess] Sent a challenge!", "[KIBU Chess] Sent a challenge!"},
      {"decline", {}, "[KIBU Chess] Challenge cancelled", "[KIBU Chess] Challenge declined"},
  };
  for (const Case& c : cases) {
    auto out = m.b.handle_outgoing("other", c.command, c.payload, kB);
    EXPECT_EQ(out.text, c.outgoing) << c.command;
    EXPECT_EQ(m.b.describe_action(c.command, c.payload), c.described) << c.command;
  }
  // The sending side passes on the payload of a command it does not know; it is the receiver that
  // refuses draw_claim.
  EXPECT_EQ(m.b.handle_outgoing("other", "draw_claim", TextMap{{"r", Value("3fr")}}, kB).payload,
            (TextMap{{"r", Value("3fr")}}));
  EXPECT_EQ(m.b.describe_action("move", {}), "[KIBU Chess] ");
  // A win adds # and the reason in words to the move. A draw replaces the move altogether, so the
  // next payload needs no m.
  EXPECT_EQ(m.b.describe_action("move", TextMap{{"m", Value("a7a8q")}, {"x", Value("win")}, {"r", Value("rsn")}}),
            "[KIBU Chess] a7a8q# (resignation)");
  EXPECT_EQ(m.b.describe_action("move", TextMap{{"x", Value("draw")}, {"r", Value("ins")}}),
            "[KIBU Chess] Draw (insufficient material)");
  EXPECT_EQ(m.b.describe_action("error", {}), "[KIBU Chess] Error: Unknown");
  for (std::string_view direct : {"resign", "draw_accept", "draw_decline"}) {
    EXPECT_EQ(m.b.delivery_method(direct), "direct") << direct;
  }
  // Names are matched exactly: Resign with a capital, like the empty name, falls to the
  // opportunistic default.
  for (std::string_view opportunistic : {"Resign", "move", "draw_offer", "draw_claim", "challenge", ""}) {
    EXPECT_EQ(m.b.delivery_method(opportunistic), "opportunistic") << opportunistic;
  }
  const AppManifest manifest = m.b.manifest();
  EXPECT_EQ(manifest.actions, (std::vector<std::string>{"challenge", "accept", "decline", "move", "resign",
                                                         "draw_offer", "draw_accept", "draw_decline"}));
  EXPECT_EQ(manifest.ttl.at("active"), 604800.0);
  EXPECT_EQ(manifest.delivery.at("draw_accept"), "direct");
  EXPECT_EQ(manifest.display_name, "Chess");
}

TEST(ChessActions, SnapshotsUndoAnActionAndValidateActionFindsOnlyTheEmptyIdentity) {
  Match m;
  m.start();
  m.play({"e2e4"});
  const auto snapshot = m.b.snapshot_session(kSid, kB);
  m.b.handle_outgoing(kSid, "move", TextMap{{"m", Value("e7e5")}}, kB);
  EXPECT_EQ(m.state(kB)["move_count"], 2);
  m.b.restore_session(kSid, kB, snapshot);
  EXPECT_EQ(m.b.snapshot_session(kSid, kB), snapshot);
  m.b.handle_outgoing("new", "challenge", {}, kB);
  EXPECT_TRUE(m.b.snapshot_session("new", kB));
  // Restoring an empty snapshot removes the session, which undoes the action that created it.
  m.b.restore_session("new", kB, std::nullopt);
  EXPECT_FALSE(m.b.snapshot_session("new", kB));
  EXPECT_EQ(m.b.session_metadata("new", kB), JsonMap{});

  EXPECT_TRUE(m.b.validate_action(kSid, "challenge", {}, kA).accepted);
  // The game is stored under B's identity and still not found, because validate_action is not told
  // whose copy is meant and looks under the empty identity.
  EXPECT_EQ(m.b.validate_action(kSid, "move", {}, kA).reason, "Session not found");
  m.b.handle_outgoing("blank", "challenge", {}, "");
  // One second short of the extra hour the session still accepts. Two seconds later it is 3601
  // past its day and expires, and the check itself stores that.
  m.clock->advance_seconds(86400 + 3599);
  EXPECT_TRUE(m.b.validate_action("blank", "resign", {}, kA).accepted);
  m.clock->advance_seconds(2);
  EXPECT_EQ(m.b.validate_action("blank", "resign", {}, kA).reason, "Session expired");
  EXPECT_EQ(m.b.snapshot_session("blank", "")->status, "expired");
}

TEST(ChessActions, HostilePayloadsAndStoredGarbageAreRefusedWithoutHarm) {
  Match m;
  m.start();
  const auto before = m.b.snapshot_session(kSid, kB);
  // White is to move and A sends, so neither turn nor sender causes the refusals. The rows are an
  // overlong text, a byte that is not UTF-8, two ply numbers at the top of the integer types,
  // which must not pass for 0, and a binary value in place of text. The literal is split after
  // \xff because the hex escape would otherwise take in the e4 that follows.
  const std::vector<TextMap> payloads{
      {{"m", Value(std::string(10240, 'a'))}, {"n", Value(uint64_t{0})}},
      {{"m", Value(std::string("e2\xff" "e4"))}, {"n", Value(uint64_t{0})}},
      {{"m", Value("e2e4")}, {"n", Value(std::numeric_limits<uint64_t>::max())}},
      {{"m", Value("e2e4")}, {"n", Value(uint64_t{std::numeric_limits<int64_t>::max()})}},
      {{"m", Value(Binary{{0x65, 0x32}})}, {"n", Value(uint64_t{0})}},
  };
  for (const auto& p : payloads) {
    auto out = m.b.handle_incoming(kSid, "move", p, kA, kB);
    EXPECT_TRUE(out.error) << nlohmann::json(string_map_to_json(p)).dump();
    EXPECT_EQ(m.b.snapshot_session(kSid, kB), before);
  }
  // A stored game that no longer replays refuses every move, on both roads.
  for (nlohmann::json garbage : {nlohmann::json::array({"e2e4", "nonsense"}), nlohmann::json::array({"e2e5"})}) {
    // The two lists fail at different steps of the replay, which gives the two messages: nonsense
    // is no move text, while e2e5 parses but is not legal from the start.
    GameSession broken = *m.a.snapshot_session(kSid, kA);
    broken.metadata["moves"] = garbage;
    // Kept in step with the list, so that its contents and not its length are at fault. The stored
    // turn is still A's, so the move gets as far as the replay.
    broken.metadata["move_count"] = garbage.size();
    m.a.restore_session(kSid, kA, broken);
    auto out = m.a.handle_outgoing(kSid, "move", TextMap{{"m", Value("e2e4")}}, kA);
    EXPECT_TRUE(out.payload.empty());
    EXPECT_TRUE(out.text.starts_with("[KIBU Chess] UCI parse failed") ||
                out.text.starts_with("[KIBU Chess] Illegal move replayed"))
        << out.text;
  }
}

}  // namespace
}  // namespace kibu::chess::chess_test
