/*
 * Decides which moves, results and draw claims hold, and writes the outcome into a session's
 * metadata. The stored move list is the basis: replay_moves rebuilds the position from it, and
 * check_move plays one more move there and compares the sender's claims with what terminal_status
 * computes. Checking stores nothing; the caller passes the new position to record_move, which also
 * refreshes the derived fields. A draw found by claimable_draw does not end the game by itself,
 * unlike a terminal status.
 */
#include "kibu/apps/chess/rules.hpp"

#include <bit>

#include "kibu/apps/chess/state.hpp"

namespace kibu::chess {
namespace {

constexpr uint64_t kLightSquares = 0x55AA55AA55AA55AAull;

int minor_count(const Board& board, Color color) {
  return std::popcount(board.pieces(color, Piece::knight) | board.pieces(color, Piece::bishop));
}

bool insufficient_material(const Board& board) {
  for (Color c : {Color::white, Color::black}) {
    if (board.pieces(c, Piece::pawn) | board.pieces(c, Piece::rook) | board.pieces(c, Piece::queen)) return false;
  }
  const int white = minor_count(board, Color::white);
  const int black = minor_count(board, Color::black);
  // One knight or bishop against a bare king, or two bare kings. Past the next line at least two
  // minor pieces are left, such as two knights against a bare king, which the knight test below
  // counts as enough.
  if (white == 1 && black == 0) return true;
  if (white == 0 && black <= 1) return true;
  if (board.pieces(Color::white, Piece::knight) | board.pieces(Color::black, Piece::knight)) return false;
  const uint64_t wb = board.pieces(Color::white, Piece::bishop);
  const uint64_t bb = board.pieces(Color::black, Piece::bishop);
  if (std::popcount(wb) != 1 || std::popcount(bb) != 1) return false;
  // With one bishop each, the draw holds only if both stand on squares of the same colour, so what
  // matters is that the two tests agree, not which colour it is.
  return ((wb & kLightSquares) != 0) == ((bb & kLightSquares) != 0);
}

// The ply a move claims: negative, absent or not an integer reads as 0; an unsigned value past
// the signed range stays as it came, so that it never equals a count.
struct Ply {
  uint64_t magnitude = 0;
};

Ply claimed_ply(const TextMap& payload) {
  auto it = payload.find("n");
  if (it == payload.end()) return {};
  if (const auto* u = it->second.get_if<uint64_t>()) return {*u};
  return {};
}

}  // namespace

// Each text is matched against the legal moves of the position reached so far, so one bad entry
// fails the whole replay and is named in the error. An empty list gives the start position.
std::expected<Board, std::string> replay_moves(const std::vector<std::string>& moves) {
  Board board = Board::start();
  for (const std::string& text : moves) {
    auto parsed = parse_move_text(text);
    if (!parsed) return std::unexpected("UCI parse failed: " + text);
    bool played = false;
    for (const Move& m : board.legal_moves()) {
      if (names(m, *parsed)) {
        board.play(m);
        played = true;
        break;
      }
    }
    if (!played) return std::unexpected("Illegal move replayed: " + text);
  }
  return board;
}

std::pair<std::string, std::string> terminal_status(const Board& board, const MoveList& legal) {
  // Tested before material, so a stalemate with hardly any pieces left reads sm and not ins.
  if (legal.size == 0) return board.in_check() ? std::pair{"win", "cm"} : std::pair{"draw", "sm"};
  if (insufficient_material(board)) return {"draw", "ins"};
  return {"", ""};
}

std::pair<std::string, std::string> terminal_status(const Board& board) {
  return terminal_status(board, board.legal_moves());
}

std::optional<std::string> claimable_draw(const Board& board, const std::vector<std::string>& moves) {
  // The clock counts single plies, so 100 means fifty moves by each side. This reason is given
  // first when a repetition holds as well.
  if (board.halfmove_clock() >= 100) return "50m";
  const uint64_t target = board.hash();
  Board replay = Board::start();
  // The start position counts as an occurrence. After g1f3 g8f6 f3g1 f6g8 played twice it has
  // stood at plies 0, 4 and 8, so the third sighting gives 3fr. The list must include the move
  // that led to the board, or the count falls one short.
  int seen = replay.hash() == target ? 1 : 0;
  for (const std::string& text : moves) {
    auto parsed = parse_move_text(text);
    if (!parsed || !replay.play_unchecked(*parsed)) break;
    if (replay.hash() == target && ++seen >= 3) return "3fr";
  }
  return std::nullopt;
}

void refresh_board_state(GameSession& session, const Board& board, const std::vector<std::string>& moves) {
  auto& state = session.metadata;
  state["fen"] = board.fen();
  auto legal = nlohmann::json::array();
  for (const Move& m : board.legal_moves()) legal.push_back(move_text(m));
  state["legal_moves"] = std::move(legal);
  state["in_check"] = board.in_check();
  auto draw = claimable_draw(board, moves);
  state["draw_offer_reason"] = draw ? nlohmann::json(*draw) : nlohmann::json(nullptr);
}

// Expects the list with the new move already in it and the position after that move. The next
// player is ignored when the move ended the game, and the mover becomes winner only on a win.
void record_move(GameSession& session, const Board& after, const std::vector<std::string>& moves,
                 const std::pair<std::string, std::string>& end, std::string_view mover, std::string_view next) {
  const auto& [terminal, reason] = end;
  auto& state = session.metadata;
  state["moves"] = moves;
  state["move_count"] = moves.size();
  state["turn"] = terminal.empty() ? std::string(next) : std::string();
  state["last_move"] = moves.empty() ? std::string() : moves.back();
  state["terminal"] = terminal;
  state["terminal_reason"] = reason;
  state["winner"] = terminal == "win" ? std::string(mover) : std::string();
  state["draw_offered"] = false;
  clear_draw_offer_sent(state);
  refresh_board_state(session, after, moves);
}

std::expected<Board, std::string> check_move(const GameSession& session, const TextMap& payload,
                                             std::string_view mover) {
  if (session.status != "active") return std::unexpected("Session is not active (status=" + session.status + ")");
  const std::string turn = state_get_str(session.metadata, "turn");
  if (turn.empty()) return std::unexpected("Turn is required before moves");
  if (turn != mover) return std::unexpected("Not your turn");
  const std::string m = payload_text(payload, "m");
  if (m.empty()) return std::unexpected("Missing UCI move");
  const Ply n = claimed_ply(payload);
  const std::string x = payload_text(payload, "x");
  const std::string r = payload_text(payload, "r");
  const std::string w = payload_text(payload, "w");
  const int64_t count = state_move_count(session.metadata);
  // With 6 moves stored only n=6 passes, so a repeated or skipped move stops here, before the
  // replay. A negative count is caught before the cast, which would turn it into a huge number.
  if (count < 0 || n.magnitude != static_cast<uint64_t>(count)) {
    return std::unexpected("Ply mismatch: expected " + std::to_string(count) + ", got " + std::to_string(n.magnitude));
  }
  auto board = replay_moves(stored_moves(session.metadata));
  if (!board) return std::unexpected("Local replay failed: " + board.error());
  auto parsed = parse_move_text(m);
  if (!parsed) return std::unexpected("Invalid UCI: " + m);
  const MoveList legal = board->legal_moves();
  const Move* chosen = nullptr;
  for (const Move& candidate : legal) {
    if (names(candidate, *parsed)) chosen = &candidate;
  }
  if (!chosen) return std::unexpected("Move " + m + " is not legal from current position");
  board->play(*chosen);
  const auto [terminal, reason] = terminal_status(*board);
  // The claim has to agree both ways: a mating move sent with an empty x is refused, and so is a
  // win claimed for an ordinary move.
  if (terminal != x) return std::unexpected("Terminal mismatch: computed='" + terminal + "' claimed='" + x + "'");
  if (x.empty()) return board;
  if (reason != r) return std::unexpected("Reason mismatch: computed='" + reason + "' claimed='" + r + "'");
  if (x == "win" && w != mover) {
    return std::unexpected("Winner mismatch: computed='" + std::string(mover) + "' claimed='" + w + "'");
  }
  return board;
}

// Runs the same full check, drops the resulting board and keeps only the refusal; no value means
// the move is accepted.
std::optional<std::string> validate_move(const GameSession& session, const TextMap& payload, std::string_view mover) {
  auto checked = check_move(session, payload, mover);
  if (checked) return std::nullopt;
  return checked.error();
}

}  // namespace kibu::chess
