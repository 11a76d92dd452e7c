#pragma once
// A chess position on bitboards: the legal moves, playing a move, check, FEN, a 64-bit position
// hash for repetition, the halfmove clock and the piece sets. Only the standard start position
// is ever set up: both players rebuild every position from the move list, never from a FEN.
//
//   Board board = Board::start();
//   for (const Move& m : board.legal_moves()) if (move_text(m) == "e2e4") board.play(m);

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kibu/apps/chess/board/move.hpp"

namespace kibu::chess {

struct MoveList {
  std::array<Move, 256> moves;
  size_t size = 0;
  const Move* begin() const { return moves.data(); }
  const Move* end() const { return moves.data() + size; }
  void push(Move m) { moves[size++] = m; }
};

class Board {
 public:
  Board() { mailbox_.fill(-1); }
  static Board start();
  // A position from its six FEN fields, for tests and tools: the games never read FEN, as a
  // position that both sides must agree on is always rebuilt from its moves.
  static std::optional<Board> from_fen(std::string_view fen);

  MoveList legal_moves() const;
  // Plays a move of `legal_moves`.
  void play(const Move& move);
  // Plays what a move text names without asking whether it is legal; false (and nothing played)
  // when no piece of the side to move stands on its from-square or it would take an own piece.
  bool play_unchecked(const MoveText& text);
  bool in_check() const;

  // FEN in its six fields; the en-passant square whenever a pawn of the side to move attacks it.
  std::string fen() const;
  // Equal exactly for equal placement, side to move, castling rights and the file of an
  // en-passant capture that is legal: a capture a pin forbids does not make a new position.
  uint64_t hash() const;
  uint32_t halfmove_clock() const { return halfmove_; }
  Color side_to_move() const { return side_; }
  uint64_t pieces(Color color, Piece piece) const { return bb_[index(color, piece)]; }
  uint64_t occupied() const { return occ_[0] | occ_[1]; }

 private:
  static constexpr size_t index(Color c, Piece p) { return static_cast<size_t>(c) * 6 + static_cast<size_t>(p); }
  void put(int square, Color color, Piece piece);
  void remove(int square);
  bool attacked(int square, Color by) const;
  int king_square(Color color) const;
  void pseudo_moves(MoveList& out) const;
  bool leaves_king_safe(const Move& move) const;
  // The en-passant target when a capture onto it is legal, else -1.
  int legal_en_passant() const;

  std::array<uint64_t, 12> bb_{};
  std::array<uint64_t, 2> occ_{};
  std::array<int8_t, 64> mailbox_{};  // index(color, piece) or -1
  Color side_ = Color::white;
  uint8_t castling_ = 0;  // 1 K, 2 Q, 4 k, 8 q
  int8_t en_passant_ = -1;  // the square behind a pawn that just moved two, capturable or not
  uint32_t halfmove_ = 0;
  uint32_t fullmove_ = 1;
};

// Leaf positions `depth` plies below `board`.
uint64_t perft(const Board& board, int depth);

}  // namespace kibu::chess
