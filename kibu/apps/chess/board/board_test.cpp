/*
 * Checks move texts and the bitboard position against known answers: counts of leaf positions, FEN
 * strings, legal moves and hashes. Positions come either from a FEN through from_fen or from a
 * list of moves that played() makes from the start. Several FENs are read and written back as
 * text, so reader and writer check each other. Hashes are compared with one another and not with
 * fixed values, so the hash function may change without new numbers here.
 */
#include "kibu/apps/chess/board/board.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kibu::chess::board_test {
namespace {

// Sorted because the tests look moves up with std::binary_search.
std::vector<std::string> texts(const Board& board) {
  std::vector<std::string> out;
  for (const Move& m : board.legal_moves()) out.push_back(move_text(m));
  std::sort(out.begin(), out.end());
  return out;
}

// Looks each text up among the legal moves, as a Move also carries its kind, which the text leaves
// out. A text that is not legal fails its expectation and is skipped, and the later ones are still
// tried from the position reached.
Board played(std::initializer_list<std::string_view> moves) {
  Board board = Board::start();
  for (auto text : moves) {
    auto parsed = parse_move_text(text);
    EXPECT_TRUE(parsed) << text;
    bool found = false;
    for (const Move& m : board.legal_moves()) {
      if (parsed && names(m, *parsed)) {
        board.play(m);
        found = true;
        // The list belongs to the position before the move, so the loop has to stop once one is
        // played.
        break;
      }
    }
    EXPECT_TRUE(found) << text;
  }
  return board;
}

TEST(ChessBoard, MoveTextsParseOnlySquaresOfTheBoardAndTheFourPromotionLetters) {
  struct Case {
    std::string_view text;
    bool parses;
  };
  for (const Case& c : std::vector<Case>{{"e2e4", true},
                                         {"e7e8q", true},
                                         {"a1h8n", true},
                                         {"e9e4", false},
                                         {"i2i4", false},
                                         {"e7e8k", false},
                                         {"e7e8Q", false},
                                         {"e2e", false},
                                         {"e2e4qq", false},
                                         {"", false},
                                         {"0000", false}}) {
    auto parsed = parse_move_text(c.text);
    EXPECT_EQ(parsed.has_value(), c.parses) << c.text;
    if (parsed) {
      EXPECT_EQ(move_text(Move{parsed->from, parsed->to, parsed->promotion, MoveKind::normal}), c.text);
    }
  }
}

TEST(ChessBoard, PerftCountsOfWellKnownPositions) {
  struct Case {
    std::string_view fen;
    std::vector<uint64_t> counts;  // depth 1, 2, ...
  };
  const std::vector<Case> cases{
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", {20, 400, 8902, 197281}},
      {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", {48, 2039, 97862}},
      {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", {14, 191, 2812, 43238}},
      {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", {6, 264, 9467}},
      {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", {44, 1486, 62379}},
  };
  for (const Case& c : cases) {
    auto board = Board::from_fen(c.fen);
    ASSERT_TRUE(board) << c.fen;
    EXPECT_EQ(board->fen(), c.fen);
    for (size_t d = 0; d < c.counts.size(); ++d) {
      // d counts from 0 and depth from 1: counts[0] is the number of legal moves, 20 at the start,
      // and counts[1] the positions after a reply, 20 * 20 = 400.
      EXPECT_EQ(perft(*board, static_cast<int>(d + 1)), c.counts[d]) << c.fen << " depth " << d + 1;
    }
  }
}

TEST(ChessBoard, CastlingIsTheKingOntoItsRookAndNeverThroughCheck) {
  auto board = Board::from_fen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
  ASSERT_TRUE(board);
  auto moves = texts(*board);
  EXPECT_TRUE(std::binary_search(moves.begin(), moves.end(), "e1h1"));
  EXPECT_TRUE(std::binary_search(moves.begin(), moves.end(), "e1a1"));
  EXPECT_FALSE(std::binary_search(moves.begin(), moves.end(), "e1g1"));
  EXPECT_FALSE(std::binary_search(moves.begin(), moves.end(), "e1c1"));
  // A rook on f8 covers f1: no short castling; the long side stays open.
  board = Board::from_fen("r3kr2/8/8/8/8/8/8/R3K2R w KQq - 0 1");
  moves = texts(*board);
  EXPECT_FALSE(std::binary_search(moves.begin(), moves.end(), "e1h1"));
  EXPECT_TRUE(std::binary_search(moves.begin(), moves.end(), "e1a1"));
  ASSERT_TRUE(board);
  Board after = *board;
  for (const Move& m : board->legal_moves()) {
    if (move_text(m) == "e1a1") after.play(m);
  }
  // The king lands on c1 and the rook on d1 although the move names a1. White's K and Q go,
  // Black's q stays, and the quiet move takes the halfmove clock from 0 to 1.
  EXPECT_EQ(after.fen(), "r3kr2/8/8/8/8/8/8/2KR3R b q - 1 1");
}

TEST(ChessBoard, TheEnPassantSquareShowsWhileAPawnIsReadyAndCountsForRepetitionOnlyWhenLegal) {
  // After e4 no black pawn can take: no square in the FEN, the same hash as without the push's square.
  Board quiet = played({"e2e4"});
  EXPECT_EQ(quiet.fen(), "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
  // A capturable push shows its square and hashes apart from the same placement a move later.
  Board capturable = played({"e2e4", "a7a6", "e4e5", "d7d5"});
  EXPECT_EQ(capturable.fen(), "rnbqkbnr/1pp1pppp/p7/3pP3/8/8/PPPP1PPP/RNBQKBNR w KQkq d6 0 3");
  // Same pieces, side and castling rights with the en-passant field blank, so that right alone can
  // set the hashes apart.
  auto ep = Board::from_fen("rnbqkbnr/1pp1pppp/p7/3pP3/8/8/PPPP1PPP/RNBQKBNR w KQkq - 0 3");
  ASSERT_TRUE(ep);
  EXPECT_NE(capturable.hash(), ep->hash());
  // A pawn pinned along the rank may not take en passant: the FEN still names the square, as
  // engines write it, but the position repeats the one without it.
  auto pinned = Board::from_fen("8/8/8/K2pP2r/8/8/8/7k w - d6 0 1");
  auto plain = Board::from_fen("8/8/8/K2pP2r/8/8/8/7k w - - 0 1");
  ASSERT_TRUE(pinned && plain);
  EXPECT_EQ(pinned->fen(), "8/8/8/K2pP2r/8/8/8/7k w - d6 0 1");
  // Taking on d6 would lift both the e5 and the d5 pawn off the fifth rank and open the line from
  // the h5 rook to the king on a5.
  EXPECT_EQ(pinned->hash(), plain->hash());
  for (const Move& m : pinned->legal_moves()) EXPECT_NE(m.kind, MoveKind::en_passant);
}

TEST(ChessBoard, PromotionsNeedALetterAndClocksFollowCapturesAndPawnMoves) {
  auto board = Board::from_fen("8/4P3/8/8/8/8/8/k6K w - - 7 40");
  ASSERT_TRUE(board);
  auto moves = texts(*board);
  for (std::string_view m : {"e7e8q", "e7e8r", "e7e8b", "e7e8n"}) {
    EXPECT_TRUE(std::binary_search(moves.begin(), moves.end(), m)) << m;
  }
  EXPECT_FALSE(std::binary_search(moves.begin(), moves.end(), "e7e8"));
  EXPECT_EQ(board->halfmove_clock(), 7);
  Board knights = played({"g1f3", "g8f6", "f3g1", "f6g8"});
  EXPECT_EQ(knights.halfmove_clock(), 4);
  // Four quiet plies bring the knights home. The hash leaves out both counters, so it equals the
  // start's, while the FEN below ends in 4 3: four plies on the clock and move 1 + 4 / 2 = 3.
  EXPECT_EQ(knights.hash(), Board::start().hash());
  EXPECT_EQ(knights.fen(), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 4 3");
}

TEST(ChessBoard, UncheckedPlayRefusesWhatNoPieceOfTheMoverCanDo) {
  Board board = Board::start();
  EXPECT_FALSE(board.play_unchecked(*parse_move_text("e7e5")));  // Black's pawn, White to move
  EXPECT_FALSE(board.play_unchecked(*parse_move_text("e3e4")));  // an empty square
  EXPECT_FALSE(board.play_unchecked(*parse_move_text("a1b1")));  // onto an own knight
  EXPECT_EQ(board.fen(), Board::start().fen());
  EXPECT_TRUE(board.play_unchecked(*parse_move_text("e2e4")));
  EXPECT_EQ(board.fen(), played({"e2e4"}).fen());
}

TEST(ChessBoard, MalformedFenIsRefused) {
  // In order: no fields, three ranks, a rank of nine squares, a letter that is no piece, an
  // unknown side, and an en-passant square on rank 5, where a double push leaves none.
  for (std::string_view fen : {"", "8/8/8 w - - 0 1", "9/8/8/8/8/8/8/8 w - - 0 1",
                               "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNX w KQkq - 0 1",
                               "8/8/8/8/8/8/8/8 x - - 0 1", "8/8/8/8/8/8/8/8 w - e5 0 1"}) {
    EXPECT_FALSE(Board::from_fen(fen)) << fen;
  }
}

}  // namespace
}  // namespace kibu::chess::board_test
