/*
 * Checks the chess rules through exact values: verdicts, draw claims, refusal texts and FENs are
 * compared whole, so rewording a message in the rules breaks a test here. Positions come from
 * replayed move lists or, in the table of endings, also straight from a FEN. The tests of received
 * moves and of the board refresh start from active_game, which writes the metadata by hand without
 * replaying the moves, so a stored list may be illegal on purpose. The last test turns to the
 * readers of stored state and to very long games.
 */
#include "kibu/apps/chess/rules.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kibu/apps/chess/chess_testing.hpp"
#include "kibu/apps/chess/state.hpp"

namespace kibu::chess::rules_test {
namespace {

using testing::kScholarsMate;
using testing::knight_shuffles;

const std::string kWhite = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kBlack = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Nineteen half-moves ending on White's c8e6, which leaves Black to move with no legal move and no
// check.
const std::vector<std::string> kLoydStalemate{"e2e3", "a7a5", "d1h5", "a8a6", "h5a5", "h7h5", "h2h4",
                                              "a6h6", "a5c7", "f7f6", "c7d7", "e8f7", "d7b7", "d8d3",
                                              "b7b8", "d3h7", "b8c8", "f7g6", "c8e6"};


// White's view of an active game after `moves`.
GameSession active_game(const std::vector<std::string>& moves) {
  GameSession s = new_session("g1", 0);
  s.identity_id = kWhite;
  s.contact_hash = kBlack;
  s.initiator = kWhite;
  s.status = "active";
  s.metadata = initial_chess_state();
  s.metadata["first_turn"] = kWhite;
  s.metadata["my_color"] = "w";
  s.metadata["moves"] = moves;
  s.metadata["move_count"] = moves.size();
  // The side to move follows from parity: after 0 or 2 half-moves it is White, after 1 it is
  // Black. A case may overwrite the key afterwards.
  s.metadata["turn"] = moves.size() % 2 == 0 ? kWhite : kBlack;
  return s;
}

TEST(ChessRules, EndsOfTheGameAndClaimableDraws) {
  struct Case {
    std::string name;
    std::string fen;  // empty: the position after `moves`
    std::vector<std::string> moves;
    std::pair<std::string, std::string> terminal;
    std::optional<std::string> claimable;
  };
  // Two bishops are judged by square colour: c1 and d6 are both dark, so the game is drawn, while
  // c1 and e6 differ and it goes on. One shuffle is four half-moves back to the start, so
  // knight_shuffles(1) shows the start position twice and knight_shuffles(2) three times.
  // Twenty-five shuffles make 100 half-moves, where both claims hold and 50m must win over 3fr.
  // The rows at 99 and 100 pin the limit of the clock.
  const std::vector<Case> cases{
      {"checkmate", "", kScholarsMate, {"win", "cm"}, std::nullopt},
      {"stalemate", "", kLoydStalemate, {"draw", "sm"}, std::nullopt},
      {"K+B v K", "8/8/8/4k3/8/8/8/2B1K3 w - - 0 1", {}, {"draw", "ins"}, std::nullopt},
      {"K v K+N", "8/8/8/4k3/8/2n5/8/4K3 w - - 0 1", {}, {"draw", "ins"}, std::nullopt},
      {"K v K", "8/8/8/4k3/8/8/8/4K3 w - - 0 1", {}, {"draw", "ins"}, std::nullopt},
      {"KB v KB same colour", "8/8/3b4/4k3/8/8/8/2B1K3 w - - 0 1", {}, {"draw", "ins"}, std::nullopt},
      {"KB v KB other colour", "8/8/4b3/4k3/8/8/8/2B1K3 w - - 0 1", {}, {"", ""}, std::nullopt},
      {"K+NN v K", "8/8/8/4k3/8/8/8/1NN1K3 w - - 0 1", {}, {"", ""}, std::nullopt},
      {"KN v KB", "8/8/4b3/4k3/8/8/8/1N2K3 w - - 0 1", {}, {"", ""}, std::nullopt},
      {"K+P v K", "8/8/8/4k3/8/8/4P3/4K3 w - - 0 1", {}, {"", ""}, std::nullopt},
      {"start twice", "", knight_shuffles(1), {"", ""}, std::nullopt},
      {"start three times", "", knight_shuffles(2), {"", ""}, "3fr"},
      {"fifty moves over a threefold", "", knight_shuffles(25), {"", ""}, "50m"},
      {"clock at 99", "8/8/8/4k3/8/8/4P3/4K3 w - - 99 80", {}, {"", ""}, std::nullopt},
      {"clock at 100", "8/8/8/4k3/8/8/4P3/4K3 w - - 100 80", {}, {"", ""}, "50m"},
  };
  for (const Case& c : cases) {
    std::optional<Board> board;
    if (c.fen.empty()) {
      auto replayed = replay_moves(c.moves);
      // A failed assertion leaves the test at once, which keeps the dereference below from
      // touching a missing board.
      ASSERT_TRUE(replayed) << c.name << ": " << replayed.error();
      board = *replayed;
    } else {
      board = Board::from_fen(c.fen);
      ASSERT_TRUE(board) << c.name;
    }
    EXPECT_EQ(terminal_status(*board), c.terminal) << c.name;
    // A row with a FEN has an empty move list, so a repetition cannot reach three there and the
    // halfmove clock alone can give a claim.
    EXPECT_EQ(claimable_draw(*board, c.moves), c.claimable) << c.name;
  }
  // Guards the row with 25 shuffles: a helper of another length would move the clock off exactly
  // 100.
  EXPECT_EQ(knight_shuffles(25).size(), 100u);
}

TEST(ChessRules, ReplayNamesTheFirstMoveThatFails) {
  // A ninth rank already fails in parsing, before legality matters.
  EXPECT_EQ(replay_moves({"e2e4", "e7e9"}).error(), "UCI parse failed: e7e9");
  // The text parses, but after the first e2e4 that square is empty and Black is to move.
  EXPECT_EQ(replay_moves({"e2e4", "e2e4"}).error(), "Illegal move replayed: e2e4");
  // Castling is written as the king moving onto its own rook. Both lists reach the same position
  // with f1 and g1 empty, yet e1g1 is refused and e1h1 is accepted.
  EXPECT_EQ(replay_moves({"e2e4", "e7e5", "g1f3", "b8c6", "f1c4", "g8f6", "e1g1"}).error(),
            "Illegal move replayed: e1g1");
  EXPECT_TRUE(replay_moves({"e2e4", "e7e5", "g1f3", "b8c6", "f1c4", "g8f6", "e1h1"}));
}

TEST(ChessRules, BoardRefreshAfterAcceptanceAndAfterCheck) {
  GameSession s = active_game({});
  refresh_board_state(s, Board::start(), {});
  EXPECT_EQ(s.metadata["fen"], std::string(kStartFen));
  // Sixteen pawn moves and four knight moves.
  EXPECT_EQ(s.metadata["legal_moves"].size(), 20u);
  EXPECT_EQ(s.metadata["in_check"], false);
  // With no draw to claim the reason becomes null, not the empty string that initial_chess_state
  // puts there.
  EXPECT_TRUE(s.metadata["draw_offer_reason"].is_null());
  // The queen on h5 gives check along the diagonal that f7f6 and g7g5 opened to e8. Black has no
  // answer, so the list of legal moves is empty.
  const std::vector<std::string> moves{"e2e4", "f7f6", "d2d4", "g7g5", "d1h5"};
  refresh_board_state(s, *replay_moves(moves), moves);
  EXPECT_EQ(s.metadata["in_check"], true);
  EXPECT_EQ(s.metadata["legal_moves"], nlohmann::json::array());
  // The halfmove clock is 1 because the queen move follows a pawn move, and the move number stays
  // 3 until Black has replied.
  EXPECT_EQ(s.metadata["fen"], "rnbqkbnr/ppppp2p/5p2/6pQ/3PP3/8/PPP2PPP/RNB1KBNR b KQkq - 1 3");
}

TEST(ChessRules, ReceivedMovesAreRefusedInOrder) {
  const std::vector<std::string> castle_ready{"e2e4", "e7e5", "g1f3", "b8c6", "f1c4", "g8f6"};
  // The a-pawn captures its way to b7 in these eight half-moves, from where it can take the rook
  // on a8 and promote.
  const std::vector<std::string> promotion_ready{"a2a4", "b7b5", "a4b5", "a7a6", "b5a6", "c8b7", "a6b7", "g8f6"};
  // Without its last move the list leaves White to play h5f7, which mates, as ply 6.
  const std::vector<std::string> before_mate(kScholarsMate.begin(), kScholarsMate.end() - 1);
  struct Case {
    std::string name;
    GameSession session;
    TextMap payload;
    std::string mover;
    std::optional<std::string> refusal;
  };
  // The session is taken by value, so a changed key stays within its own row.
  auto with = [](GameSession s, const char* key, nlohmann::json value) {
    s.metadata[key] = std::move(value);
    return s;
  };
  auto pending = active_game({});
  pending.status = "pending";
  // The rows follow the order of the checks: status, turn, mover, move text, ply, replay, UCI
  // form, legality, then terminal, reason and winner. Some rows break two rules to pin that order:
  // with a stored count of 5 over a single move, the ply is refused before the list matters. Ply
  // numbers are printed unsigned, so the largest one must not turn into -1, and a negative one
  // reads as 0.
  const std::vector<Case> cases{
      {"status", pending, {{"m", "e2e4"}}, kWhite, "Session is not active (status=pending)"},
      {"empty turn", with(active_game({}), "turn", ""), {{"m", "e2e4"}}, kWhite, "Turn is required before moves"},
      {"not your turn", active_game({}), {{"m", "e2e4"}}, kBlack, "Not your turn"},
      {"missing move", active_game({}), {{"n", uint64_t{0}}}, kWhite, "Missing UCI move"},
      {"move not UTF-8", active_game({}), {{"m", std::string("\xff\xfe")}}, kWhite, "Missing UCI move"},
      {"ply mismatch", active_game({"e2e4", "e7e5"}), {{"m", "g1f3"}, {"n", uint64_t{1}}}, kWhite,
       "Ply mismatch: expected 2, got 1"},
      {"ply absent", active_game({"e2e4", "e7e5"}), {{"m", "g1f3"}}, kWhite, "Ply mismatch: expected 2, got 0"},
      {"ply at the top of the signed range", active_game({}),
       {{"m", "e2e4"}, {"n", uint64_t{std::numeric_limits<int64_t>::max()}}}, kWhite,
       "Ply mismatch: expected 0, got 9223372036854775807"},
      {"ply past the signed range", active_game({}), {{"m", "e2e4"}, {"n", std::numeric_limits<uint64_t>::max()}},
       kWhite, "Ply mismatch: expected 0, got 18446744073709551615"},
      {"negative ply reads as 0", active_game({"e2e4", "e7e5"}),
       {{"m", "g1f3"}, {"n", std::numeric_limits<int64_t>::min()}}, kWhite, "Ply mismatch: expected 2, got 0"},
      {"stored count first", with(active_game({"e2e4"}), "move_count", 5), {{"m", "e7e5"}, {"n", uint64_t{1}}},
       kBlack, "Ply mismatch: expected 5, got 1"},
      {"replay failure", with(active_game({"e2e4", "e2e4"}), "turn", kWhite), {{"m", "g1f3"}, {"n", uint64_t{2}}},
       kWhite, "Local replay failed: Illegal move replayed: e2e4"},
      {"ninth rank", active_game({}), {{"m", "e9e4"}, {"n", uint64_t{0}}}, kWhite, "Invalid UCI: e9e4"},
      {"king's two-step castling", active_game(castle_ready), {{"m", "e1g1"}, {"n", uint64_t{6}}}, kWhite,
       "Move e1g1 is not legal from current position"},
      {"castling onto the rook", active_game(castle_ready), {{"m", "e1h1"}, {"n", uint64_t{6}}, {"x", ""}}, kWhite,
       std::nullopt},
      {"promotion without a letter", active_game(promotion_ready), {{"m", "b7a8"}, {"n", uint64_t{8}}}, kWhite,
       "Move b7a8 is not legal from current position"},
      {"promotion with a letter", active_game(promotion_ready), {{"m", "b7a8q"}, {"n", uint64_t{8}}}, kWhite,
       std::nullopt},
      {"terminal mismatch", active_game(before_mate), {{"m", "h5f7"}, {"n", uint64_t{6}}, {"x", ""}}, kWhite,
       "Terminal mismatch: computed='win' claimed=''"},
      {"reason mismatch", active_game(before_mate),
       {{"m", "h5f7"}, {"n", uint64_t{6}}, {"x", "win"}, {"r", "rsn"}, {"w", kWhite}}, kWhite,
       "Reason mismatch: computed='cm' claimed='rsn'"},
      {"winner mismatch", active_game(before_mate),
       {{"m", "h5f7"}, {"n", uint64_t{6}}, {"x", "win"}, {"r", "cm"}, {"w", kBlack}}, kWhite,
       "Winner mismatch: computed='" + kWhite + "' claimed='" + kBlack + "'"},
      {"mate as claimed", active_game(before_mate),
       {{"m", "h5f7"}, {"n", uint64_t{6}}, {"x", "win"}, {"r", "cm"}, {"w", kWhite}}, kWhite, std::nullopt},
      {"a move of ten kilobytes", active_game({}), {{"m", std::string(10240, 'e')}, {"n", uint64_t{0}}}, kWhite,
       "Invalid UCI: " + std::string(10240, 'e')},
  };
  // Comparing the whole optional lets one table hold refusals and accepted moves, where nullopt
  // means accepted.
  for (const Case& c : cases) EXPECT_EQ(validate_move(c.session, c.payload, c.mover), c.refusal) << c.name;
}

TEST(ChessRules, StoredStateOfAnyShapeReadsWithoutFailing) {
  JsonMap state{{"moves", nlohmann::json::array({"e2e4", 7, nullptr, "e7e5", nlohmann::json::object()})},
                {"move_count", -3},
                {"turn", 12}};
  // The number, the null and the object are dropped, and the texts around them keep their order.
  EXPECT_EQ(stored_moves(state), (std::vector<std::string>{"e2e4", "e7e5"}));
  // A negative count is returned as stored, not clamped to 0.
  EXPECT_EQ(state_move_count(state), -3);
  EXPECT_EQ(state_get_str(state, "turn"), "");
  // A float, a text and 2^63, which is one above the largest signed value, are no usable counts.
  for (nlohmann::json count : {nlohmann::json(2.0), nlohmann::json("2"), nlohmann::json(uint64_t{1} << 63)}) {
    EXPECT_EQ(state_move_count(JsonMap{{"move_count", count}}), 0) << count.dump();
  }
  EXPECT_EQ(stored_moves(JsonMap{{"moves", "e2e4"}}), std::vector<std::string>{});
  EXPECT_EQ(initial_chess_state().size(), 14u);
  EXPECT_FALSE(initial_chess_state().contains("cancelled_by_initiator"));

  // Twenty thousand stored moves replay; garbage among them is a replay error.
  auto long_game = knight_shuffles(5000);
  auto board = replay_moves(long_game);
  ASSERT_TRUE(board);
  // The claim holds far beyond a clock of 100, here after 20,000 half-moves.
  EXPECT_EQ(claimable_draw(*board, long_game), "50m");
  // The bad text sits in the middle of the list, so the replay has to stop there and name it.
  long_game[12345] = "zz";
  EXPECT_EQ(replay_moves(long_game).error(), "UCI parse failed: zz");
}

}  // namespace
}  // namespace kibu::chess::rules_test
