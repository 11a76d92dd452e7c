/*
 * Plays tic-tac-toe games between two app instances in one process, handing each side's outgoing
 * payload straight to the other, and checks texts, payloads and both stored sessions. Match is the
 * shared fixture: it owns the clock, both players and the helpers that bring a game to a given
 * point. Tests of refused input compare snapshots from before and after, so they prove that
 * nothing was stored as well as which message came back. The table-driven tests mostly build a new
 * Match for each row, because one row's moves would change the next row's outcome.
 */
#include "kibu/apps/tictactoe/tictactoe.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kibu/apps/tictactoe/rules.hpp"
#include "kibu/random.hpp"

namespace kibu::tictactoe {
namespace {

constexpr std::string_view kSid = "0123456789abcdef";

// Two players, each with its own copy of the game, on one manual clock.
struct Match {
  // Must stay above a and b: members are initialised in the order they are declared, and both apps
  // take this clock. Sharing it means that one advance ages both copies alike.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(1'700'000'000.0);
  TicTacToe a{clock};
  TicTacToe b{clock};
  const std::string a_id = "aaaa";
  const std::string b_id = "bbbb";

  TicTacToe& app(bool of_a) { return of_a ? a : b; }
  const std::string& id(bool of_a) const { return of_a ? a_id : b_id; }

  // `command` by one side, and what the other makes of it.
  std::pair<OutgoingOutcome, AppOutcome> play(bool by_a, std::string_view command, const TextMap& payload = {}) {
    // The receiver is called even when the sender's action was refused; it then gets the command
    // with an empty payload. The expiry test relies on this.
    auto out = app(by_a).handle_outgoing(kSid, command, payload, id(by_a));
    auto in = app(!by_a).handle_incoming(kSid, command, out.payload, id(by_a), id(!by_a));
    return {std::move(out), std::move(in)};
  }
  // A challenges and B accepts, so A plays X and moves first in every test that starts this way.
  void start() {
    play(true, "challenge");
    play(false, "accept");
  }
  // Moves in turn from A, cell by cell.
  void moves(std::initializer_list<int64_t> cells) {
    // The sequence always begins with A, so call it only when A is to move. The ASSERT macros
    // return from this helper alone, which is why it must be void; after a failure the test that
    // called it runs on.
    bool by_a = true;
    for (int64_t cell : cells) {
      auto [out, in] = play(by_a, "move", {{"i", Value::integer(cell)}});
      ASSERT_FALSE(out.payload.empty()) << out.text;
      ASSERT_FALSE(in.error) << nlohmann::json(*in.error).dump();
      by_a = !by_a;
    }
  }
  // Dereferences the snapshot without a check, so the side must already hold a session under kSid.
  GameSession session(bool of_a) { return *app(of_a).snapshot_session(kSid, id(of_a)); }
};

// Gives the entry as JSON text, so a string keeps its quotes: "\"win\"" matches the text win and
// not a value of another type. A missing key throws from at().
std::string meta(const GameSession& s, const char* key) { return nlohmann::json(s.metadata.at(key)).dump(); }

TEST(TicTacToeRules, TheFirstCompleteLineWins) {
  struct Case {
    const char* board;
    std::optional<char> winner;
    bool draw;
  };
  // The single-line boards cover a row, the left column and the diagonal 2-4-6. XOXXOOOXX is full
  // with no line in its rows XOX, XOO, OXX or across them, so it is the one draw. The empty board
  // is not full, and the last two are not nine cells long, so they have neither winner nor draw.
  const std::vector<Case> cases = {
      {"XXXOOO___", 'X', false},  // two complete lines: the top row is looked at first
      {"OOOXXX___", 'O', false},  {"X__X__X__", 'X', false}, {"__O_O_O__", 'O', false},
      {"XOXXOOOXX", std::nullopt, true}, {"_________", std::nullopt, false}, {"XXX", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(winner_of(c.board), c.winner) << c.board;
    EXPECT_EQ(is_draw(c.board), c.draw) << c.board;
  }
}

TEST(TicTacToe, AGameToTheChallengersWinOnTheTopRow) {
  Match m;
  auto [challenge, received] = m.play(true, "challenge");
  EXPECT_EQ(challenge.text, "[KIBU TTT] Sent a challenge!");
  EXPECT_TRUE(challenge.payload.empty());
  EXPECT_EQ(received.event->at("type"), "challenge");
  // The challenged side knows its opponent from the challenge itself.
  EXPECT_EQ(m.session(false).contact_hash, m.a_id);
  EXPECT_EQ(meta(m.session(false), "my_marker"), "\"O\"");

  auto [accept, accepted] = m.play(false, "accept");
  // The accept carries the starting board and the first player, taken from B's record of the
  // challenge.
  EXPECT_EQ(accept.payload, (TextMap{{"b", Value("_________")}, {"t", Value(m.a_id)}}));
  EXPECT_EQ(m.session(true).status, "active");
  // A's copy had no contact until this accept arrived; without it A's first move would fail with
  // "Opponent unknown".
  EXPECT_EQ(m.session(true).contact_hash, m.b_id);

  auto [first, first_in] = m.play(true, "move", {{"i", Value::integer(0)}});
  // A non-negative integer made with Value::integer compares equal to an unsigned Value, the form
  // in which the receiving side reads "n".
  EXPECT_EQ(first.payload.at("n"), Value(uint64_t{1}));
  EXPECT_EQ(first.payload.at("t"), Value(m.b_id));
  EXPECT_EQ(first.payload.at("b"), Value("X________"));
  EXPECT_EQ(first.text, "[KIBU TTT] Move 1");
  EXPECT_EQ(first_in.event->at("payload").at("i"), 0);
  auto [reply, reply_in] = m.play(false, "move", {{"i", Value::integer(3)}});
  EXPECT_EQ(reply.payload.at("n"), Value(uint64_t{2}));
  EXPECT_EQ(reply.payload.at("t"), Value(m.a_id));
  m.moves({});
  m.play(true, "move", {{"i", Value::integer(1)}});
  m.play(false, "move", {{"i", Value::integer(4)}});
  // A holds 0 and 1, B holds 3 and 4; cell 2 completes the top row as move 5, and the odd number
  // makes the text name X.
  auto [win, win_in] = m.play(true, "move", {{"i", Value::integer(2)}});
  EXPECT_EQ(win.text, "[KIBU TTT] X wins!");
  EXPECT_EQ(win.payload.at("x"), Value("win"));
  EXPECT_EQ(win.payload.at("w"), Value(m.a_id));
  ASSERT_FALSE(win_in.error);
  // Both copies must end alike although each worked out the result on its own: A when sending the
  // move, B when checking it.
  for (bool side : {true, false}) {
    const GameSession s = m.session(side);
    EXPECT_EQ(s.status, "completed");
    EXPECT_EQ(meta(s, "terminal"), "\"win\"");
    EXPECT_EQ(meta(s, "winner"), "\"" + m.a_id + "\"");
    EXPECT_EQ(meta(s, "board"), "\"XXXOO____\"");
  }
  // B has received a challenge and three moves, A an accept and two moves, yet both read 1: unread
  // is a flag and not a count.
  EXPECT_EQ(m.session(false).unread, 1);
  EXPECT_EQ(m.session(true).unread, 1);
}

TEST(TicTacToe, ANinthMoveCompletingARowIsAWin) {
  Match m;
  m.start();
  // X takes 1 2 5 6 and O 3 4 7 8 with no line; X completes 0-1-2 with the ninth move.
  m.moves({1, 3, 2, 4, 5, 7, 6, 8});
  // Before this move the board is _XXOOXXOO with 8 moves made, so the mark is X. The result is
  // both full and won, and must be reported as a win.
  auto [out, in] = m.play(true, "move", {{"i", Value::integer(0)}});
  EXPECT_EQ(out.payload.at("x"), Value("win"));
  EXPECT_EQ(out.payload.at("b"), Value("XXXOOXXOO"));
  EXPECT_FALSE(in.error);
  EXPECT_EQ(m.session(false).status, "completed");
}

TEST(TicTacToe, OutgoingMovesAreRefusedWithExactTextsInOrder) {
  struct Case {
    const char* name;
    std::function<void(Match&)> setup;
    bool by_a;
    TextMap payload;
    std::string text;
  };
  const auto none = [](Match&) {};
  const auto pending = [](Match& m) { m.play(true, "challenge"); };
  const auto started = [](Match& m) { m.start(); };
  // Several rows carry two faults at once to fix the order of the checks: the pending row also has
  // cell 9 and must still report the status, and B's cell 9 out of turn must report the turn. The
  // string and float rows show that a cell index is not converted from another type.
  const std::vector<Case> cases = {
      {"no session", none, true, {{"i", Value::integer(0)}}, "[KIBU TTT] Session not found"},
      {"pending, also not the turn", pending, true, {{"i", Value::integer(9)}}, "[KIBU TTT] Session is not active (pending)"},
      {"not the turn, also a bad cell", started, false, {{"i", Value::integer(9)}}, "[KIBU TTT] Not your turn"},
      {"cell 9", started, true, {{"i", Value::integer(9)}}, "[KIBU TTT] Invalid cell index"},
      {"cell -1", started, true, {{"i", Value::integer(-1)}}, "[KIBU TTT] Invalid cell index"},
      {"cell a string", started, true, {{"i", Value("4")}}, "[KIBU TTT] Invalid cell index"},
      {"cell a float", started, true, {{"i", Value(4.0)}}, "[KIBU TTT] Invalid cell index"},
      {"no cell", started, true, {}, "[KIBU TTT] Invalid cell index"},
      {"occupied", [](Match& m) { m.start(); m.moves({4, 0}); }, true, {{"i", Value::integer(0)}},
       "[KIBU TTT] Cell 0 is already occupied"},
      {"opponent unknown", [](Match& m) {
         // A session put back active without its contact, as a damaged stored row would.
         m.play(true, "challenge");
         // No accept has arrived, so the contact is still empty. Setting the status and the turn
         // by hand gets the move past the earlier checks, and since cell 0 completes nothing, the
         // next player has to be named and cannot be.
         GameSession s = m.session(true);
         s.status = "active";
         s.metadata["turn"] = "aaaa";
         m.a.restore_session(kSid, "aaaa", s);
       }, true, {{"i", Value::integer(0)}}, "[KIBU TTT] Opponent unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Match m;
    c.setup(m);
    // Kept as an optional, so the row without a session also checks that the refused move did not
    // create one.
    const auto before = m.app(c.by_a).snapshot_session(kSid, m.id(c.by_a));
    auto out = m.app(c.by_a).handle_outgoing(kSid, "move", c.payload, m.id(c.by_a));
    EXPECT_EQ(out.text, c.text);
    EXPECT_TRUE(out.payload.empty());
    EXPECT_EQ(m.app(c.by_a).snapshot_session(kSid, m.id(c.by_a)), before);
  }
}

// B's view of a game with two moves made (X at 0, O at 3); A is to move with n = 3.
TEST(TicTacToe, ReceivedMovesAreCheckedInOrder) {
  struct Case {
    const char* name;
    std::string from;
    TextMap payload;
    std::string code;  // empty: accepted
    std::string msg;
  };
  // Builds a full move payload in which each part can be wrong on its own; leaving out x makes it
  // a move that does not end the game.
  auto move = [](int64_t i, const char* b, Value n, const char* t, const char* x = "") {
    return TextMap{{"i", Value::integer(i)}, {"b", Value(b)}, {"n", std::move(n)}, {"t", Value(t)}, {"x", Value(x)}};
  };
  // Takes the payload by value, so the added "w" stays within that row.
  auto with_winner = [](TextMap payload, const char* w) {
    payload.emplace("w", Value(w));
    return payload;
  };
  const Value three(uint64_t{3});
  // The mark on the expected board follows the parity of the received number. For n = 4 the text
  // expects O at cell 1, XO_O_____, so the row meant to fail on the number sends that board and
  // gets past the board check. The largest i64 is odd and keeps X. The most negative one is no
  // valid number, reads as 0 and so expects O.
  const std::vector<Case> cases = {
      {"accepted", "aaaa", move(1, "XX_O_____", three, "bbbb"), "", ""},
      {"from this side itself", "bbbb", move(1, "XX_O_____", three, "aaaa"), "protocol_error",
       "Sender is not this session's opponent"},
      {"from a third party", "cccc", move(1, "XX_O_____", three, "bbbb"), "protocol_error",
       "Sender is not this session's opponent"},
      {"a winner without a win", "aaaa", with_winner(move(1, "XX_O_____", three, "bbbb"), "aaaa"), "invalid_move",
       "Winner given without a win"},
      {"cell 9", "aaaa", move(9, "XX_O_____", three, "bbbb"), "invalid_move", "Invalid cell index"},
      {"occupied", "aaaa", move(3, "X__X_____", three, "bbbb"), "invalid_move", "Cell 3 is already occupied"},
      {"board before number", "aaaa", move(1, "XX_O_____", Value(uint64_t{4}), "bbbb"), "invalid_move",
       "Board mismatch: expected XO_O_____, got XX_O_____"},
      {"number", "aaaa", move(1, "XO_O_____", Value(uint64_t{4}), "bbbb"), "invalid_move",
       "Move number mismatch: expected 3, got 4"},
      {"number at the i64 limit", "aaaa", move(1, "XX_O_____", Value(uint64_t{9223372036854775807u}), "bbbb"),
       "invalid_move", "Move number mismatch: expected 3, got 9223372036854775807"},
      {"number at the negative limit", "aaaa", move(1, "XO_O_____", Value(int64_t{INT64_MIN}), "bbbb"),
       "invalid_move", "Move number mismatch: expected 3, got 0"},
      {"draw claimed on a board with room", "aaaa", move(1, "XX_O_____", three, "", "draw"), "invalid_move",
       "No win/draw but terminal='draw'"},
      {"terminal with a turn", "aaaa", move(1, "XX_O_____", three, "bbbb", "win"), "invalid_move",
       "No win/draw but terminal='win'"},
      {"no turn", "aaaa", move(1, "XX_O_____", three, ""), "invalid_move", "Turn is required on non-terminal move"},
      {"turn to the sender", "aaaa", move(1, "XX_O_____", three, "aaaa"), "invalid_move",
       "Turn cannot be the sender after their own move"},
      {"turn to a stranger", "aaaa", move(1, "XX_O_____", three, "cccc"), "invalid_move",
       "Turn mismatch: expected bbbb, got cccc"},
      {"board too short", "aaaa", move(1, "XX_O____", three, "bbbb"), "protocol_error",
       "Board must be nine cells of '_', 'X' or 'O'"},
      {"board of other marks", "aaaa", move(1, "XX_O____Z", three, "bbbb"), "protocol_error",
       "Board must be nine cells of '_', 'X' or 'O'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new game for each row, because the accepted row stores its move and would leave the others
    // facing a different board.
    Match m;
    m.start();
    m.moves({0, 3});
    const GameSession before = m.session(false);
    // The payload is given to B directly and not played through A, whose own checks would refuse
    // to send most of these moves.
    auto in = m.b.handle_incoming(kSid, "move", c.payload, c.from, m.b_id);
    if (c.code.empty()) {
      EXPECT_FALSE(in.error);
      EXPECT_EQ(meta(m.session(false), "board"), "\"XX_O_____\"");
      continue;
    }
    ASSERT_TRUE(in.error);
    EXPECT_EQ(in.error->at("code"), c.code);
    EXPECT_EQ(in.error->at("msg"), c.msg);
    // The whole session is compared, so a refused move may not even touch the unread flag or the
    // draw offers.
    EXPECT_EQ(m.session(false), before);
    // The "ref" entry belongs to invalid_move: it names the action that broke the rules. Protocol
    // errors in these rows are not checked for it.
    if (c.code == "invalid_move") {
      EXPECT_EQ(in.error->at("ref"), "move");
    }
  }
}

TEST(TicTacToe, ATerminalClaimMustMatchTheBoard) {
  Match m;
  m.start();
  // X is at 0 and 1, O at 3 and 4, so X at cell 2 wins with move 5. Every claim below sends that
  // same correct board and varies only the result and the winner.
  m.moves({0, 3, 1, 4});
  const GameSession before = m.session(false);
  // An empty w leaves the entry out of the payload, which tests a missing winner rather than an
  // empty one.
  auto claim = [&](const char* x, std::string w = "") {
    TextMap payload{{"i", Value::integer(2)}, {"b", Value("XXXOO____")}, {"n", Value(uint64_t{5})},
                    {"t", Value("")}, {"x", Value(x)}};
    if (!w.empty()) payload.emplace("w", Value(w));
    return m.b.handle_incoming(kSid, "move", payload, m.a_id, m.b_id);
  };
  EXPECT_EQ(claim("").error->at("msg"), "Board shows a win but terminal=''");
  EXPECT_EQ(claim("draw").error->at("msg"), "Board shows a win but terminal='draw'");
  // The winner is the player who completed the line, whatever the move says.
  EXPECT_EQ(claim("win").error->at("msg"), "Winner must be the player who moved");
  EXPECT_EQ(claim("win", m.b_id).error->at("msg"), "Winner must be the player who moved");
  EXPECT_EQ(m.session(false), before);
  // Has to come last: this is the claim that is accepted, and it completes the game, after which
  // the others would be refused for the status instead.
  EXPECT_FALSE(claim("win", m.a_id).error);
  EXPECT_EQ(meta(m.session(false), "winner"), "\"" + m.a_id + "\"");

  Match full;
  full.start();
  full.moves({0, 1, 2, 4, 3, 5, 7, 6});  // X O X / X O O / O X _ -> X at 8 fills it
  // Cell 8 makes the board XOXXOOOXX, full and without a line, as move 9. The refused claim leaves
  // B's copy alone, so the same move can be sent again with the right result.
  auto last = [&](const char* x) {
    return full.b.handle_incoming(kSid, "move",
                                  {{"i", Value::integer(8)}, {"b", Value("XOXXOOOXX")}, {"n", Value(uint64_t{9})},
                                   {"t", Value("")}, {"x", Value(x)}},
                                  full.a_id, full.b_id);
  };
  EXPECT_EQ(last("").error->at("msg"), "Board is full (draw) but terminal=''");
  EXPECT_FALSE(last("draw").error);
}

TEST(TicTacToe, ReceivedAnswersToTheChallenge) {
  Match m;
  m.play(true, "challenge");
  // B's payload is dropped on purpose, so that A can be given an accept with nothing in it.
  m.b.handle_outgoing(kSid, "accept", {}, m.b_id);
  // An accept without board and turn starts from the empty board with the first player.
  auto accepted = m.a.handle_incoming(kSid, "accept", {}, m.b_id, m.a_id);
  EXPECT_FALSE(accepted.error);
  EXPECT_EQ(meta(m.session(true), "board"), "\"_________\"");
  EXPECT_EQ(meta(m.session(true), "turn"), "\"" + m.a_id + "\"");
  const GameSession active = m.session(true);
  struct Case {
    const char* command;
    TextMap payload;
    std::string msg;
  };
  // The first two are known commands that an active session does not allow. The third fails
  // earlier, on its name, before any session is looked up.
  const std::vector<Case> cases = {
      {"accept", {}, "illegal transition: cannot apply 'accept' to session in 'active' state"},
      {"decline", {}, "illegal transition: cannot apply 'decline' to session in 'active' state"},
      {"draw_claim", {}, "Unknown command: draw_claim"},
  };
  for (const auto& c : cases) {
    auto in = m.a.handle_incoming(kSid, c.command, c.payload, m.b_id, m.a_id);
    ASSERT_TRUE(in.error) << c.command;
    EXPECT_EQ(*in.error, (JsonMap{{"code", "protocol_error"}, {"msg", c.msg}}));
    // These refusals carry only an error and no session, unlike an invalid_move, which returns the
    // session as it stands.
    EXPECT_FALSE(in.session);
    EXPECT_EQ(m.session(true), active);
  }
  EXPECT_EQ(m.a.handle_incoming("other", "move", {}, m.b_id, m.a_id).error->at("msg"), "Unknown session");
  auto error = m.a.handle_incoming(kSid, "error", {{"msg", Value("boom")}}, m.b_id, m.a_id);
  // The error arrives exactly as the peer sent it, without a code added by this side.
  EXPECT_EQ(*error.error, (JsonMap{{"msg", "boom"}}));

  // An accept starts the game the challenge set up, whatever board and turn it carries.
  for (const char* board : {"XX_______", "XXXXXXXXXX"}) {
    Match filled;
    filled.play(true, "challenge");
    auto taken = filled.a.handle_incoming(kSid, "accept", {{"b", Value(board)}, {"t", Value(filled.b_id)}},
                                          filled.b_id, filled.a_id);
    EXPECT_FALSE(taken.error) << board;
    EXPECT_EQ(meta(filled.session(true), "board"), "\"_________\"");
    EXPECT_EQ(meta(filled.session(true), "turn"), "\"" + filled.a_id + "\"");
  }

  // Only the challenged player accepts, and only the challenger is answered: neither the
  // challenger on its own challenge nor a third party once the opponent is known.
  Match own;
  own.play(true, "challenge");
  // B's copy is the one under test: A is its challenger and known contact. An accept from A fails
  // because A made the challenge, and the decline from "cccc" because it comes from neither
  // player.
  const GameSession challenged = own.session(false);
  EXPECT_EQ(own.b.handle_incoming(kSid, "accept", {}, own.a_id, own.b_id).error->at("msg"),
            "Only the challenged player accepts");
  EXPECT_EQ(own.b.handle_incoming(kSid, "decline", {}, "cccc", own.b_id).error->at("msg"),
            "Sender is not this session's opponent");
  EXPECT_EQ(own.session(false), challenged);
}

TEST(TicTacToe, ARepeatedChallengeLeavesTheGameAsItStands) {
  Match m;
  m.start();
  m.moves({4});
  const GameSession before = m.session(false);
  // A reset would lose the X in the centre. The missing event matters too: a challenge that is
  // delivered twice is not announced as a second game.
  auto again = m.b.handle_incoming(kSid, "challenge", {}, m.a_id, m.b_id);
  EXPECT_FALSE(again.event);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(*again.session, session_to_json(before));
  EXPECT_EQ(m.session(false), before);
}

TEST(TicTacToe, APeerCannotRewriteAGameOutsideItsStatus) {
  struct Case {
    const char* name;
    std::function<void(Match&)> setup;
    const char* command;
    std::string msg;
  };
  // A wins on the top row with its third move, so both copies are completed before the command
  // under test arrives.
  const auto finished = [](Match& m) {
    m.start();
    m.moves({0, 3, 1, 4, 2});
  };
  // B did make an offer in this game, but the expected message is about the status: that check
  // comes before the one for a standing offer.
  const auto offered_then_finished = [](Match& m) {
    m.start();
    m.play(false, "draw_offer");
    m.moves({0, 3, 1, 4, 2});
  };
  // B is the challenger here, so the resignation reaches a copy that still waits for its answer.
  const auto pending = [](Match& m) { m.play(false, "challenge"); };
  const std::vector<Case> cases = {
      {"resign on a completed game", finished, "resign",
       "illegal transition: cannot apply 'resign' to session in 'completed' state"},
      {"draw_accept on a completed game", offered_then_finished, "draw_accept",
       "illegal transition: cannot apply 'draw_accept' to session in 'completed' state"},
      {"resign on a pending game", pending, "resign",
       "illegal transition: cannot apply 'resign' to session in 'pending' state"},
      {"draw_accept with no offer made", [](Match& m) { m.start(); }, "draw_accept", "No draw offer to accept"},
      {"draw_accept after the offer was answered by a move",
       [](Match& m) {
         m.start();
         m.play(false, "draw_offer");  // B offers ...
         m.moves({4});                 // ... A moves on
       },
       "draw_accept", "No draw offer to accept"},
      {"draw_accept after the offer was declined",
       [](Match& m) {
         m.start();
         m.play(false, "draw_offer");
         // Sending the decline changes nothing in the game A holds; what matters is that B
         // receives it and clears the marker of its own offer.
         m.play(true, "draw_decline");
       },
       "draw_accept", "No draw offer to accept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Match m;
    c.setup(m);
    // B's copy, changed by A's action.
    const GameSession before = m.session(false);
    // The command goes straight into B's handler with an empty payload, so A's own state has no
    // say in the result.
    auto in = m.b.handle_incoming(kSid, c.command, {}, m.a_id, m.b_id);
    ASSERT_TRUE(in.error);
    EXPECT_EQ(*in.error, (JsonMap{{"code", "protocol_error"}, {"msg", c.msg}}));
    EXPECT_EQ(m.session(false), before);
  }
  // A standing offer is accepted and ends the game in a draw on both sides.
  Match m;
  m.start();
  m.play(false, "draw_offer");
  EXPECT_EQ(m.session(true).metadata.at("draw_offered"), true);
  // B's marker still stands because no move or decline came in between, so B takes the accept and
  // completes its copy.
  auto [out, in] = m.play(true, "draw_accept");
  EXPECT_FALSE(in.error);
  EXPECT_EQ(m.session(false).status, "completed");
  EXPECT_EQ(meta(m.session(false), "terminal"), "\"draw\"");
  // A resignation names the other player as winner on both sides.
  Match r;
  r.start();
  r.play(false, "resign");
  // The two sides reach this differently: A sees that the sender is not the first player and names
  // the first player, while B, who resigned, names its contact.
  EXPECT_EQ(meta(r.session(true), "winner"), "\"aaaa\"");
  EXPECT_EQ(meta(r.session(false), "winner"), "\"aaaa\"");
  // A received offer on a finished game only marks it.
  Match f;
  finished(f);
  // An offer applies no status change, so the status table is not asked and the game stays
  // completed.
  EXPECT_FALSE(f.b.handle_incoming(kSid, "draw_offer", {}, f.a_id, f.b_id).error);
  EXPECT_EQ(f.session(false).status, "completed");
  EXPECT_EQ(f.session(false).metadata.at("draw_offered"), true);
}

TEST(TicTacToe, ASessionPastItsTimeIsExpiredByTheActionThatFindsIt) {
  Match m;
  m.start();
  // The time allowed is the day from the ttl table plus one more hour. The move that follows
  // restarts the count on both copies, so the second advance, one second longer, is just past the
  // limit.
  m.clock->advance_seconds(86400 + 3600);
  m.moves({4});  // exactly at the limit: still in time
  m.clock->advance_seconds(86400 + 3601);
  // B's own check expires its copy and sends nothing. The empty payload does not matter to A,
  // whose session is found to be expired before the move is read.
  auto [out, in] = m.play(false, "move", {{"i", Value::integer(0)}});
  EXPECT_EQ(out.text, "[KIBU TTT] Session expired");
  EXPECT_TRUE(out.payload.empty());
  EXPECT_EQ(m.session(false).status, "expired");
  // The peer's copy expires the same way when the (refused) action reaches it.
  ASSERT_TRUE(in.error);
  EXPECT_EQ(in.error->at("msg"), "Session expired");
  EXPECT_EQ(in.session->at("status"), "expired");
  EXPECT_EQ(m.session(true).status, "expired");
  // This move would have been a correct reply: O at cell 0, number 2, turn to A. The message now
  // comes from the status check and not from the expiry, because the stored status already reads
  // "expired".
  auto late = m.a.handle_incoming(kSid, "move",
                                  {{"i", Value::integer(0)}, {"b", Value("O___X____")}, {"n", Value(uint64_t{2})},
                                   {"t", Value("aaaa")}, {"x", Value("")}},
                                  m.b_id, m.a_id);
  EXPECT_EQ(late.error->at("msg"), "Session is not active (status=expired)");
  EXPECT_EQ(meta(m.session(true), "board"), "\"____X____\"");
  // A challenge is no action on a session: a new game starts under a new id.
  EXPECT_EQ(m.b.handle_incoming("fresh", "challenge", {}, m.a_id, m.b_id).session->at("status"), "pending");
}

TEST(TicTacToe, OtherOutgoingActions) {
  Match m;
  // With an empty id the app picks its own, which the outcome does not give back, so the form of
  // such ids is tested on random_session_id directly: sixteen lowercase hex digits, different on
  // each call.
  auto made = m.a.handle_outgoing("", "challenge", {}, m.a_id);
  EXPECT_TRUE(made.payload.empty());
  const std::string made_up = random_session_id();
  EXPECT_EQ(made_up.size(), 16u);
  EXPECT_EQ(made_up.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(made_up, random_session_id());
  // No session exists under kSid in this test. An accept then has no board or turn to send, and
  // the other answers still return their usual text.
  EXPECT_EQ(m.a.handle_outgoing(kSid, "accept", {}, m.a_id).payload.size(), 0u);
  EXPECT_EQ(m.a.handle_outgoing(kSid, "resign", {}, m.a_id).text, "[KIBU TTT] Resigned.");
  EXPECT_EQ(m.a.handle_outgoing(kSid, "draw_decline", {}, m.a_id).text, "[KIBU TTT] Declined draw offer");
  const TextMap anything{{"k", Value("v")}};
  // A command the app does not know is passed on with its payload untouched, and its name becomes
  // the text.
  auto other = m.a.handle_outgoing(kSid, "wave", anything, m.a_id);
  EXPECT_EQ(other.text, "[KIBU TTT] wave");
  EXPECT_EQ(other.payload, anything);
  const AppManifest manifest = m.a.manifest();
  // Checks that the manifest was filled from delivery_method and the ttl table, with one action of
  // each delivery kind.
  EXPECT_EQ(manifest.delivery.at("resign"), "direct");
  EXPECT_EQ(manifest.delivery.at("move"), "opportunistic");
  EXPECT_EQ(manifest.ttl.at("active"), 86400);
}

TEST(TicTacToe, DescribeAction) {
  // The clock is needed only to construct the app; describing an action reads neither the time nor
  // a session.
  TicTacToe app(std::make_shared<base::ManualClock>());
  struct Case {
    const char* command;
    TextMap payload;
    const char* text;
  };
  // The rows with odd types show what counts as a number: -1 is signed and "3" is text, so neither
  // is read. A win then falls back to O, and a plain move shows a question mark. A message that is
  // not text reads as "Unknown".
  const std::vector<Case> cases = {
      {"move", {{"x", Value("draw")}, {"n", Value(uint64_t{9})}}, "[KIBU TTT] Game drawn!"},
      {"move", {{"x", Value("win")}, {"n", Value(uint64_t{5})}}, "[KIBU TTT] X wins!"},
      {"move", {{"x", Value("win")}, {"n", Value(uint64_t{6})}}, "[KIBU TTT] O wins!"},
      {"move", {{"x", Value("win")}, {"n", Value(int64_t{-1})}}, "[KIBU TTT] O wins!"},
      {"move", {{"n", Value(uint64_t{3})}}, "[KIBU TTT] Move 3"},
      {"move", {{"n", Value("3")}}, "[KIBU TTT] Move ?"},
      {"move", {}, "[KIBU TTT] Move ?"},
      {"error", {{"msg", Value("bad")}}, "[KIBU TTT] Error: bad"},
      {"error", {{"msg", Value(uint64_t{1})}}, "[KIBU TTT] Error: Unknown"},
      {"accept", {}, "[KIBU TTT] Challenge accepted"},
      {"resign", {}, "[KIBU TTT] Resigned."},
      {"decline", {}, "[KIBU TTT] Challenge declined"},
      {"challenge", {}, "[KIBU TTT] Sent a challenge!"},
      {"draw_offer", {}, "[KIBU TTT] Offered a draw"},
      {"draw_accept", {}, "[KIBU TTT] Draw accepted"},
      {"draw_decline", {}, "[KIBU TTT] Draw declined"},
      {"wave", {}, "[KIBU TTT] wave"},
  };
  for (const auto& c : cases) EXPECT_EQ(app.describe_action(c.command, c.payload), c.text) << c.command;
}

}  // namespace
}  // namespace kibu::tictactoe
