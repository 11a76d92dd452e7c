// The local player's actions: checked against this side's copy, applied to it at once, and
// turned into the payload the peer checks again. A refused action changes nothing and carries
// an empty payload.

#include <utility>

#include "base/log.hpp"
#include "kibu/apps/chess/chess.hpp"
#include "kibu/apps/chess/rules.hpp"
#include "kibu/apps/chess/state.hpp"
#include "kibu/random.hpp"

namespace kibu::chess {
namespace {

constexpr std::string_view kOutgoingTraceTarget = "chess_trace";

std::string outgoing_line(std::string_view text) { return "[KIBU Chess] " + std::string(text); }

}  // namespace

// Draws the colours, sets up the board and sends the peer only White's hash. The challenger's
// incoming_accept compares that hash with its own to learn its colour, so both sides start with
// the same first_turn.
OutgoingOutcome Chess::outgoing_accept(std::string_view session_id, std::string_view my) {
  const std::string text = outgoing_line("Challenge accepted");
  Found found = find_for_action(session_id, my);
  if (found.expired) return {outgoing_line("Session expired"), {}};
  auto& session = found.session;
  if (!session) return {text, {}};
  // An accepted game is not restarted by a second accept.
  if (!session_status_after(*session, "accept", false, now())) return {text, {}};
  // Only the lowest bit counts: a coin of 3 gives 1 and makes this side White, a coin of 4 gives 0
  // and White goes to the initiator.
  const bool accepting_side_white = (coin_() & 1) == 1;
  const std::string white = accepting_side_white ? std::string(my) : session->initiator;
  const std::string color = accepting_side_white ? "w" : "b";
  BASE_LOG(info, kOutgoingTraceTarget, "accept_out coin-flipped White assignment", {"step", "accept_out.chose_white"},
           {"sid", log_prefix(session->session_id)}, {"my", log_prefix(my)},
           {"challenger_is_white", !accepting_side_white}, {"white_hash", log_prefix(white)}, {"my_color", color});
  auto& state = session->metadata;
  state["fen"] = std::string(kStartFen);
  state["moves"] = nlohmann::json::array();
  state["first_turn"] = white;
  state["turn"] = white;
  state["my_color"] = color;
  refresh_board_state(*session, Board::start(), {});
  store_.put_session(*session);
  return {text, TextMap{{"w", Value(white)}}};
}

OutgoingOutcome Chess::outgoing_move(std::string_view session_id, const TextMap& payload, std::string_view my) {
  Found found = find_for_action(session_id, my);
  if (found.expired) return {outgoing_line("Session expired"), {}};
  auto& session = found.session;
  if (!session) return {outgoing_line("Session not found"), {}};
  const std::string m = payload_text(payload, "m");
  const std::string turn = state_get_str(session->metadata, "turn");
  BASE_LOG(info, kOutgoingTraceTarget, "handle_move_out entry", {"step", "move_out.before"},
           {"sid", log_prefix(session->session_id)}, {"my", log_prefix(my)}, {"turn", log_prefix(turn)}, {"uci", m});
  // A finished game has an empty turn, which matches no real identity, so this test also stops
  // moves after the end.
  if (turn != my) {
    BASE_LOG(warn, kOutgoingTraceTarget, "move rejected: not this identity's turn", {"step", "move_out.wrong_turn"},
             {"sid", log_prefix(session->session_id)}, {"my", log_prefix(my)}, {"turn", log_prefix(turn)});
    return {outgoing_line("Not your turn"), {}};
  }
  std::vector<std::string> moves = stored_moves(session->metadata);
  // The position is rebuilt from the stored moves and not read from fen, which is also how
  // check_move judges the move on the peer's side.
  auto board = replay_moves(moves);
  if (!board) return {outgoing_line(board.error()), {}};
  auto parsed = parse_move_text(m);
  if (!parsed) return {outgoing_line("Invalid UCI: " + m), {}};
  const Move* chosen = nullptr;
  // Kept in a variable because chosen points into it: the list has to live until the move has been
  // played.
  const MoveList legal = board->legal_moves();
  for (const Move& candidate : legal) {
    if (names(candidate, *parsed)) chosen = &candidate;
  }
  if (!chosen) return {outgoing_line("Illegal move: " + m), {}};
  board->play(*chosen);
  // Taken before the push, because the peer compares n with the number of moves it has stored so
  // far: the first move of a game carries 0, the seventh 6. A count taken after the push would be
  // refused there as a ply mismatch.
  const size_t before = moves.size();
  moves.push_back(m);
  const auto [terminal, reason] = terminal_status(*board);

  // When h5f7 mates as the seventh move, this sends m=h5f7, n=6, x=win, r=cm and this side's hash
  // as w. An ordinary move has an empty x and neither r nor w, and check_move then asks for
  // neither.
  TextMap out{{"m", Value(m)}, {"n", Value(static_cast<uint64_t>(before))}, {"x", Value(terminal)}};
  if (!reason.empty()) out.emplace("r", Value(reason));
  if (terminal == "win") out.emplace("w", Value(std::string(my)));

  record_move(*session, *board, moves, {terminal, reason}, my, session->contact_hash);
  (void)session_status_after(*session, "move", !terminal.empty(), now());
  store_.put_session(*session);
  std::string text = describe_action("move", out);
  return {std::move(text), std::move(out)};
}

// Serves both a plain offer, without r, and a claim of a draw by rule. The payload carries r even
// when the claim fails here, and the peer tests it against its own moves to decide between a
// finished game and an offer.
OutgoingOutcome Chess::outgoing_draw_offer(std::string_view session_id, const TextMap& payload, std::string_view my) {
  const std::string r = payload_text(payload, "r");
  TextMap out;
  if (!r.empty()) out.emplace("r", Value(r));
  std::string text = describe_action("draw_offer", out);
  Found found = find_for_action(session_id, my);
  if (found.expired) return {outgoing_line("Session expired"), {}};
  auto& session = found.session;
  if (!session) return {std::move(text), std::move(out)};
  auto& state = session->metadata;
  bool ended = false;
  if (r == "3fr" || r == "50m") {
    const auto moves = stored_moves(state);
    auto board = replay_moves(moves);
    // The reason has to match exactly: a 3fr claim made while claimable_draw finds nothing leaves
    // the game running and counts as an offer.
    if (board && claimable_draw(*board, moves) == r) {
      if (!session_status_after(*session, "draw_accept", false, now())) return {std::move(text), std::move(out)};
      state["terminal"] = "draw";
      state["terminal_reason"] = r;
      state["turn"] = "";
      ended = true;
    }
  }
  // The peer may take anything short of a holding claim as an offer, and accept it.
  if (!ended) state["draw_offer_sent"] = true;
  store_.put_session(*session);
  return {std::move(text), std::move(out)};
}

OutgoingOutcome Chess::handle_outgoing(std::string_view session_id, std::string_view command,
                                       const TextMap& payload, std::string_view my) {
  if (command == "challenge") {
    GameSession session = new_session(session_id.empty() ? random_session_id() : std::string(session_id), now());
    // Only the local player is recorded here. The peer's hash is not among the arguments, so
    // incoming_accept fills in the contact later.
    session.identity_id = std::string(my);
    session.app_id = "chess";
    session.initiator = std::string(my);
    session.metadata = initial_chess_state();
    store_.put_session(std::move(session));
    return {outgoing_line("Sent a challenge!"), {}};
  }
  if (command == "accept") return outgoing_accept(session_id, my);
  if (command == "move") return outgoing_move(session_id, payload, my);
  if (command == "draw_offer") return outgoing_draw_offer(session_id, payload, my);
  if (command == "draw_decline") return {outgoing_line("Declined draw offer"), {}};
  const bool known = command == "decline" || command == "resign" || command == "draw_accept";
  // An unrecognised command keeps its payload, and no session is looked up for it.
  if (!known) return {outgoing_line(command), payload};

  Found found = find_for_action(session_id, my);
  if (found.expired) return {outgoing_line("Session expired"), {}};
  auto& session = found.session;
  if (command == "decline") {
    // One command with two meanings: the initiator withdraws the challenge, the other player turns
    // it down. With no session, the text is that of a declined challenge.
    const bool withdrawn = session && session->initiator == my;
    const std::string text = outgoing_line(withdrawn ? "Challenge cancelled" : "Challenge declined");
    if (!session || !session_status_after(*session, "decline", false, now())) return {text, {}};
    if (withdrawn) session->metadata["cancelled_by_initiator"] = true;
    store_.put_session(*session);
    return {text, {}};
  }
  const std::string text = outgoing_line(command == "resign" ? "Resigned." : "Draw accepted");
  // A finished game keeps its result.
  if (!session || !session_status_after(*session, command, false, now())) return {text, {}};
  auto& state = session->metadata;
  if (command == "resign") {
    state["terminal"] = "win";
    state["terminal_reason"] = "rsn";
    // The local player resigned, so the contact wins; the peer, receiving the same command, writes
    // its own hash as winner.
    state["winner"] = session->contact_hash;
  } else {
    state["terminal"] = "draw";
    state["terminal_reason"] = "agr";
    state["draw_offered"] = false;
  }
  // With the turn cleared, neither outgoing_move nor check_move accepts a further move from a
  // player.
  state["turn"] = "";
  store_.put_session(*session);
  return {text, {}};
}

}  // namespace kibu::chess
