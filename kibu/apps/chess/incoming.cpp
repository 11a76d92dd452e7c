// Actions the peer sent: each is checked against this side's own copy of the game, and only a
// move this side finds legal, with the result this side computes, is stored.

#include <utility>

#include "base/log.hpp"
#include "kibu/apps/chess/chess.hpp"
#include "kibu/apps/chess/rules.hpp"
#include "kibu/apps/chess/state.hpp"
#include "kibu/envelope/json.hpp"
#include "kibu/session/players.hpp"

namespace kibu::chess {
namespace {

constexpr std::string_view kIncomingTraceTarget = "chess_trace";

AppOutcome incoming_protocol_error(std::string msg) { return error_outcome("protocol_error", std::move(msg)); }

// The player to move after a received move.
std::string incoming_turn_after(const Board& board, const GameSession& session, std::string_view my) {
  // Without a contact there is no hash to name as the other player, so the turn stays empty, and
  // check_move refuses moves while it is.
  if (session.contact_hash.empty()) return {};
  const std::string first_turn = state_get_str(session.metadata, "first_turn");
  // first_turn holds White's hash, as the accept wrote it, so White to move needs no comparison.
  // With Black to move it is the player first_turn does not name: when the peer is White, a
  // received e2e4 leaves Black to move and the result is my.
  if (board.side_to_move() == Color::white) return first_turn;
  return first_turn == my ? session.contact_hash : std::string(my);
}

}  // namespace

// Last step of the handlers that change a game: marks the session unread, stores it and only then
// builds the reply, so the JSON shows what was stored. The session must be complete by then. A
// handler that returns an error without coming here leaves the stored game as it was.
AppOutcome Chess::store_action(GameSession& session, std::string_view type, std::string_view from) {
  session.unread = 1;
  store_.put_session(session);
  return AppOutcome{.session = session_to_json(session), .event = action_event(type, session.session_id, from)};
}

AppOutcome Chess::incoming_challenge(std::string_view session_id, std::string_view from, std::string_view my) {
  // A repeated challenge must not reset a game under way.
  if (auto existing = store_.find_session(session_id, my)) return AppOutcome{.session = session_to_json(*existing)};
  GameSession session = new_session(std::string(session_id), now());
  session.identity_id = std::string(my);
  session.app_id = "chess";
  // The challenger is both contact and initiator: outgoing_accept gives White to the initiator
  // when the coin goes against this side, and handle_incoming reads a decline from the initiator
  // as a cancelled challenge.
  session.contact_hash = std::string(from);
  session.initiator = std::string(from);
  session.metadata = initial_chess_state();
  return store_action(session, "challenge", from);
}

AppOutcome Chess::incoming_accept(GameSession session, const TextMap& payload, std::string_view from,
                                  std::string_view my) {
  // A challenge made by handle_outgoing is stored without setting a contact, so the challenger
  // learns the peer's hash from the accept. A contact already set is kept.
  if (session.contact_hash.empty()) session.contact_hash = std::string(from);
  // This changes the status in the method's own copy of the session. The two payload refusals
  // below return before store_action, so the stored game keeps its old status.
  if (auto moved = session_status_after(session, "accept", false, now()); !moved) {
    return incoming_protocol_error(moved.error().message());
  }
  const std::string white = payload_text(payload, "w");
  if (white.empty()) return incoming_protocol_error("ACCEPT missing white-player hash");
  // This hash becomes the turn, which is compared with the mover when a move is checked. One that
  // belonged to neither player would leave a game in which nobody could move.
  if (white != my && white != from) return incoming_protocol_error("ACCEPT names a White who is not a player");
  const std::string color = white == my ? "w" : "b";
  BASE_LOG(info, kIncomingTraceTarget, "accept_in learned color from payload", {"step", "accept_in.learned_color"},
           {"sid", log_prefix(session.session_id)}, {"my", log_prefix(my)}, {"from", log_prefix(from)},
           {"white", log_prefix(white)}, {"my_color", color});
  auto& state = session.metadata;
  state["fen"] = std::string(kStartFen);
  state["moves"] = nlohmann::json::array();
  state["first_turn"] = white;
  state["turn"] = white;
  state["my_color"] = color;
  refresh_board_state(session, Board::start(), {});
  return store_action(session, "accept", from);
}

AppOutcome Chess::incoming_move(GameSession session, const TextMap& payload, std::string_view from,
                                std::string_view my) {
  auto board = check_move(session, payload, from);
  if (!board) {
    BASE_LOG(warn, kIncomingTraceTarget, "move_in rejected by validate_move", {"step", "move_in.rejected"},
             {"sid", log_prefix(session.session_id)}, {"my", log_prefix(my)}, {"from", log_prefix(from)},
             {"err", board.error()});
    return AppOutcome{.session = session_to_json(session),
                      .error = JsonMap{{"code", "invalid_move"}, {"msg", board.error()}, {"ref", "move"}}};
  }
  const std::string m = payload_text(payload, "m");
  std::vector<std::string> moves = stored_moves(session.metadata);
  moves.push_back(m);
  // The result is computed from the board, not copied from the payload: check_move returns before
  // it looks at r and w when x is empty, so those may hold anything.
  const auto end = terminal_status(*board);
  record_move(session, *board, moves, end, from, incoming_turn_after(*board, session, my));
  (void)session_status_after(session, "move", !end.first.empty(), now());
  // store_action always fills the event, which is why the next line may dereference it.
  AppOutcome out = store_action(session, "move", from);
  (*out.event)["payload"] = string_map_to_json(payload);
  return out;
}

AppOutcome Chess::incoming_draw_offer(GameSession session, const TextMap& payload, std::string_view from) {
  const std::string r = payload_text(payload, "r");
  auto& state = session.metadata;
  if (r == "3fr" || r == "50m") {
    const auto moves = stored_moves(state);
    auto board = replay_moves(moves);
    // A claim ends the game at once, without an acceptance, when this side's own replay gives the
    // same reason. Any other claim, such as 3fr for a position that has occurred only twice, falls
    // through and is kept as an ordinary offer.
    if (board && claimable_draw(*board, moves) == r) {
      // The claim holds here too; it ends only a game that is still being played.
      if (auto moved = session_status_after(session, "draw_accept", false, now()); !moved) {
        return incoming_protocol_error(moved.error().message());
      }
      state["terminal"] = "draw";
      state["terminal_reason"] = r;
      state["draw_offered"] = false;
      state["turn"] = "";
      return store_action(session, "draw_claim", from);
    }
  }
  state["draw_offered"] = true;
  clear_draw_offer_sent(state);
  return store_action(session, "draw_offer", from);
}

AppOutcome Chess::handle_incoming(std::string_view session_id, std::string_view command, const TextMap& payload,
                                  std::string_view from, std::string_view my) {
  // A challenge is handled before the lookup because its session normally does not exist yet. An
  // error is handed back without touching a session.
  if (command == "challenge") return incoming_challenge(session_id, from, my);
  if (command == "error") return AppOutcome{.error = string_map_to_json(payload)};
  const bool known = command == "accept" || command == "decline" || command == "move" || command == "resign" ||
                     command == "draw_offer" || command == "draw_accept" || command == "draw_decline";
  if (!known) return incoming_protocol_error("Unknown command: " + std::string(command));
  Found found = find_for_action(session_id, my);
  if (!found.session) return incoming_protocol_error("Unknown session");
  if (found.expired) {
    AppOutcome out = incoming_protocol_error("Session expired");
    out.session = session_to_json(*found.session);
    return out;
  }
  if (auto refusal = player_refusal(*found.session, command, from, my)) return incoming_protocol_error(*refusal);
  GameSession session = std::move(*found.session);

  if (command == "accept") return incoming_accept(std::move(session), payload, from, my);
  if (command == "move") return incoming_move(std::move(session), payload, from, my);
  if (command == "draw_offer") return incoming_draw_offer(std::move(session), payload, from);
  // Bound only after the branches that move the session away; used past such a move, it would
  // refer to a moved-from object.
  auto& state = session.metadata;
  if (command == "draw_decline") {
    state["draw_offered"] = false;
    clear_draw_offer_sent(state);
    return store_action(session, command, from);
  }
  // The rest move the status; a peer may not move a game out of a status that does not allow it,
  // nor end a finished game a second time.
  if (auto moved = session_status_after(session, command, false, now()); !moved) {
    return incoming_protocol_error(moved.error().message());
  }
  if (command == "decline") {
    if (from == session.initiator) state["cancelled_by_initiator"] = true;
  } else if (command == "resign") {
    state["terminal"] = "win";
    state["terminal_reason"] = "rsn";
    // The peer resigned, so this side wins. Its own resignation is written by handle_outgoing,
    // with the contact as winner.
    state["winner"] = std::string(my);
    state["turn"] = "";
  } else {
    // Only an offer this side made, and that still stands, can be accepted.
    if (!draw_offer_sent(state)) return incoming_protocol_error("No draw offer to accept");
    state["terminal"] = "draw";
    state["terminal_reason"] = "agr";
    state["draw_offered"] = false;
    state["turn"] = "";
    clear_draw_offer_sent(state);
  }
  return store_action(session, command, from);
}

}  // namespace kibu::chess
