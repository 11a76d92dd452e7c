#pragma once
// The rules both sides of a tic-tac-toe game check: the board, its lines, and whether a
// received move is the one the receiver's own copy allows.
//
// A board is nine cells in rows (cell = 3 * row + column), each "_", "X" or "O".

#include <optional>
#include <string>
#include <string_view>

#include "kibu/envelope/value.hpp"
#include "kibu/session/session.hpp"

namespace kibu::tictactoe {

inline constexpr std::string_view kEmptyBoard = "_________";

// Nine cells of "_", "X" or "O".
bool is_board(std::string_view board);
// The mark of the first complete line (rows, columns, diagonals in that order); nothing on a
// board that has none or is no board.
std::optional<char> winner_of(std::string_view board);
// Full, and no line complete.
bool is_draw(std::string_view board);

// The state texts of a session's metadata; a missing or non-text entry reads as empty.
std::string state_text(const GameSession& session, const char* key);
// `move_count`; missing, non-integer or out of range reads as 0.
int64_t state_move_count(const GameSession& session);

// Why a received move from `sender` is refused, checked in a fixed order; nothing when the
// move is the one this side's copy allows.
std::optional<std::string> validate_move(const GameSession& session, const TextMap& payload, std::string_view sender);

}  // namespace kibu::tictactoe
