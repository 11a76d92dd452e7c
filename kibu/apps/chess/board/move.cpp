/*
 * Turns move texts into squares and pieces and back. parse_move_text checks form alone, so a text
 * that parses may still name no legal move, and move_text writes the same form for a Move.
 */
#include "kibu/apps/chess/board/move.hpp"

namespace kibu::chess {
namespace {

std::optional<Square> parse_square(char file, char rank) {
  if (file < 'a' || file > 'h' || rank < '1' || rank > '8') return std::nullopt;
  // Rank by rank from a1: e4 gives 3 * 8 + 4 = 28.
  return static_cast<Square>((rank - '1') * 8 + (file - 'a'));
}

char promotion_letter(Piece piece) {
  switch (piece) {
    case Piece::knight: return 'n';
    case Piece::bishop: return 'b';
    case Piece::rook: return 'r';
    case Piece::queen: return 'q';
    default: return 0;
  }
}

}  // namespace

std::string square_name(int square) {
  return {static_cast<char>('a' + file_of(square)), static_cast<char>('1' + rank_of(square))};
}

std::optional<MoveText> parse_move_text(std::string_view text) {
  if (text.size() != 4 && text.size() != 5) return std::nullopt;
  auto from = parse_square(text[0], text[1]);
  auto to = parse_square(text[2], text[3]);
  if (!from || !to) return std::nullopt;
  MoveText out{*from, *to, Piece::none};
  if (text.size() == 5) {
    switch (text[4]) {
      case 'n': out.promotion = Piece::knight; break;
      case 'b': out.promotion = Piece::bishop; break;
      case 'r': out.promotion = Piece::rook; break;
      case 'q': out.promotion = Piece::queen; break;
      // Capitals land here too, so e7e8Q does not parse.
      default: return std::nullopt;
    }
  }
  return out;
}

std::string move_text(const Move& move) {
  std::string out = square_name(move.from) + square_name(move.to);
  // For none, pawn and king the letter is 0, which tests false, so nothing is appended.
  if (char letter = promotion_letter(move.promotion)) out.push_back(letter);
  return out;
}

}  // namespace kibu::chess
