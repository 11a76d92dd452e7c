#pragma once
// The rules both players apply to a chess game: rebuild the board from the move list, tell the
// end of the game and the draws a player may claim, refresh what the interface shows, and check
// a move received from the peer together with its claims about the result.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kibu/apps/chess/board/board.hpp"
#include "kibu/envelope/value.hpp"
#include "kibu/session/session.hpp"

namespace kibu::chess {

// The board after `moves` from the start, each checked against the legal moves of its position.
std::expected<Board, std::string> replay_moves(const std::vector<std::string>& moves);
// (terminal, reason): ("win", "cm"), ("draw", "sm"), ("draw", "ins") or ("", "").
std::pair<std::string, std::string> terminal_status(const Board& board);
std::pair<std::string, std::string> terminal_status(const Board& board, const MoveList& legal);
// "50m" from a halfmove clock of 100, else "3fr" when the board's position occurred three times
// in the game (the start position counts), else nothing.
std::optional<std::string> claimable_draw(const Board& board, const std::vector<std::string>& moves);
// Writes `fen`, `legal_moves`, `in_check` and `draw_offer_reason`.
void refresh_board_state(GameSession& session, const Board& board, const std::vector<std::string>& moves);

// Writes a played move into the state: the list and count, `last_move`, the end of the game
// (`winner` is `mover` on a win), `turn` (`next` while the game goes on, empty once it ended), a
// standing offer of either side withdrawn, and the board refresh.
void record_move(GameSession& session, const Board& after, const std::vector<std::string>& moves,
                 const std::pair<std::string, std::string>& end, std::string_view mover, std::string_view next);

// A received move: the board after it, or why it is refused, checked in a fixed order.
std::expected<Board, std::string> check_move(const GameSession& session, const TextMap& payload,
                                             std::string_view mover);
// The same verdict without the board.
std::optional<std::string> validate_move(const GameSession& session, const TextMap& payload, std::string_view mover);

}  // namespace kibu::chess
