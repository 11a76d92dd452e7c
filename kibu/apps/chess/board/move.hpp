#pragma once
// Squares, pieces and moves of the chess board, and the move text both players exchange:
// from-square, to-square and an optional lower-case promotion letter (e2e4, e7e8q). Castling is
// written as the king moving onto its own rook (e1h1, e8a8).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kibu::chess {

// a1 = 0, b1 = 1, ..., h8 = 63.
using Square = uint8_t;
inline constexpr int file_of(int square) { return square & 7; }
inline constexpr int rank_of(int square) { return square >> 3; }

enum class Color : uint8_t { white = 0, black = 1 };
inline constexpr Color opposite(Color c) { return c == Color::white ? Color::black : Color::white; }

enum class Piece : uint8_t { pawn = 0, knight, bishop, rook, queen, king, none };

enum class MoveKind : uint8_t { normal, double_push, en_passant, castle };

struct Move {
  Square from = 0;
  Square to = 0;
  Piece promotion = Piece::none;
  MoveKind kind = MoveKind::normal;
  friend bool operator==(const Move&, const Move&) = default;
};

// What a move text names: it may still be no move of the position.
struct MoveText {
  Square from = 0;
  Square to = 0;
  Piece promotion = Piece::none;
  friend bool operator==(const MoveText&, const MoveText&) = default;
};

// Four characters of squares a1..h8, then at most one of n, b, r, q; nothing else parses.
std::optional<MoveText> parse_move_text(std::string_view text);
std::string move_text(const Move& move);
inline bool names(const Move& move, const MoveText& text) {
  return move.from == text.from && move.to == text.to && move.promotion == text.promotion;
}
std::string square_name(int square);

}  // namespace kibu::chess
