/*
 * Judges a tic-tac-toe move against the stored session and the sender's claims about the board,
 * the move number, the result and the next turn. validate_move rebuilds the board from the stored
 * one and the claimed cell, requires the sent board to equal it, and then derives the result with
 * winner_of and is_draw. Stored or received values of the wrong type read as empty or 0 and run
 * into the ordinary refusals. The session is only read, so applying the move is left to the
 * caller.
 */
#include "kibu/apps/tictactoe/rules.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace kibu::tictactoe {
namespace {

// Cells are numbered row by row from 0 to 8: three rows, three columns, two diagonals.
constexpr std::array<std::array<int, 3>, 8> kLines{{{0, 1, 2},
                                                    {3, 4, 5},
                                                    {6, 7, 8},
                                                    {0, 3, 6},
                                                    {1, 4, 7},
                                                    {2, 5, 8},
                                                    {0, 4, 8},
                                                    {2, 4, 6}}};

std::string payload_text(const TextMap& payload, const char* key) {
  auto it = payload.find(key);
  const std::string* text = it == payload.end() ? nullptr : value_as_text(it->second);
  return text ? *text : std::string();
}

}  // namespace

bool is_board(std::string_view board) {
  if (board.size() != 9) return false;
  for (char c : board) {
    if (c != '_' && c != 'X' && c != 'O') return false;
  }
  return true;
}

std::optional<char> winner_of(std::string_view board) {
  // The lines index up to cell 8, so a shorter text must not reach the loop.
  if (board.size() != 9) return std::nullopt;
  for (const auto& line : kLines) {
    const char c = board[line[0]];
    if (c != '_' && board[line[1]] == c && board[line[2]] == c) return c;
  }
  return std::nullopt;
}

bool is_draw(std::string_view board) {
  // A full board with a line on it is a win, so the winner has to be ruled out.
  return board.size() == 9 && board.find('_') == std::string_view::npos && !winner_of(board);
}

std::string state_text(const GameSession& session, const char* key) {
  auto it = session.metadata.find(key);
  return it != session.metadata.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}

int64_t state_move_count(const GameSession& session) {
  auto it = session.metadata.find("move_count");
  if (it == session.metadata.end()) return 0;
  if (it->second.is_number_unsigned()) {
    const auto v = it->second.get<uint64_t>();
    return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(v) : 0;
  }
  return it->second.is_number_integer() ? it->second.get<int64_t>() : 0;
}

std::optional<std::string> validate_move(const GameSession& session, const TextMap& payload, std::string_view sender) {
  if (session.status != "active") return "Session is not active (status=" + session.status + ")";
  const std::string turn = state_text(session, "turn");
  if (turn.empty()) return "Turn is required before moves";
  if (sender != turn) return "Not your turn";
  auto cell_value = payload.find("i");
  const auto cell = cell_value == payload.end() ? std::nullopt : value_as_i64(cell_value->second);
  // The range check makes the later cast to size_t lossless.
  if (!cell || *cell < 0 || *cell > 8) return "Invalid cell index";

  const std::string b = payload_text(payload, "b");
  uint64_t n = 0;  // a negative or missing number reads as 0
  if (auto it = payload.find("n"); it != payload.end()) {
    if (const auto* u = it->second.get_if<uint64_t>()) n = *u;
  }
  const std::string t = payload_text(payload, "t");
  const std::string x = payload_text(payload, "x");

  std::string expected = state_text(session, "board");
  const auto index = static_cast<size_t>(*cell);
  // A missing or short stored board is refused here too, before it is indexed.
  if (index >= expected.size() || expected[index] != '_') {
    return "Cell " + std::to_string(*cell) + " is already occupied";
  }
  // The mark comes from the claimed number, which is checked only further down: 3 is odd and
  // places X, while a wrong 2 places O and usually shows up as a board mismatch.
  expected[index] = n % 2 == 1 ? 'X' : 'O';
  if (b != expected) return "Board mismatch: expected " + expected + ", got " + b;
  // A negative stored count is raised to 0 first, since the cast would turn -3 into a huge number.
  // The result is at most the signed maximum, so adding 1 cannot overflow.
  const uint64_t count = static_cast<uint64_t>(std::max<int64_t>(0, state_move_count(session)));
  if (n != count + 1) return "Move number mismatch: expected " + std::to_string(count + 1) + ", got " + std::to_string(n);

  // From here b equals the rebuilt board, so the result is computed from it and not from the
  // claim.
  if (winner_of(b)) {
    if (x != "win") return "Board shows a win but terminal='" + x + "'";
  } else if (is_draw(b)) {
    if (x != "draw") return "Board is full (draw) but terminal='" + x + "'";
  } else if (!x.empty()) {
    return "No win/draw but terminal='" + x + "'";
  }
  const std::string w = payload_text(payload, "w");
  if (x == "win" && w != sender) return "Winner must be the player who moved";
  if (x != "win" && !w.empty()) return "Winner given without a win";
  // A finished game has no next player, and the turn checks below do not apply.
  if (!x.empty()) {
    if (!t.empty()) return "Turn should be empty on terminal move";
    return std::nullopt;
  }
  if (t.empty()) return "Turn is required on non-terminal move";
  if (t == sender) return "Turn cannot be the sender after their own move";
  const std::string first_turn = state_text(session, "first_turn");
  // If aaaa opened the game and bbbb receives its move, the next player is the session's own
  // identity, bbbb. A move by anyone but the opener passes the turn back to the opener.
  const std::string next = sender != first_turn ? first_turn : session.identity_id;
  // An unknown next player skips this comparison.
  if (!next.empty() && t != next) return "Turn mismatch: expected " + next + ", got " + t;
  return std::nullopt;
}

}  // namespace kibu::tictactoe
