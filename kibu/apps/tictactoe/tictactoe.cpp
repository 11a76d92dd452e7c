/*
 * Plays tic-tac-toe over messages: each side keeps its own session and changes it as actions go
 * out through handle_outgoing or arrive through handle_incoming. Both paths fetch a copy of the
 * session, expire it if its time is up, check the action, change the copy and put it back in
 * store_, so a refusal that returns before the put leaves the game as it was. The session's
 * metadata holds the shared game state: board, turn, move count, result and draw offers. A move
 * goes through the rules twice, once before it is sent and once against the receiver's copy. The
 * remaining methods describe actions, publish the manifest, and let a caller take a snapshot and
 * restore it.
 */
#include "kibu/apps/tictactoe/tictactoe.hpp"

#include <algorithm>
#include <utility>

#include "kibu/apps/tictactoe/rules.hpp"
#include "kibu/envelope/json.hpp"
#include "kibu/random.hpp"
#include "kibu/session/players.hpp"

namespace kibu::tictactoe {
namespace {

// Starts every text made by line(), so tic-tac-toe messages can be told apart wherever the plain
// text is shown.
constexpr std::string_view kPrefix = "[KIBU TTT] ";

std::string line(std::string_view text) { return std::string(kPrefix) + std::string(text); }

// Both copies name the challenger as first_player; only the marker differs, "X" for the challenger
// and "O" for the challenged. The turn stays empty until the accept fills it from first_turn.
// There is no draw_offer_sent entry here: it first appears with an outgoing offer, and offer_sent
// reads its absence as false.
JsonMap initial_state(std::string_view marker, std::string_view first_player) {
  return {{"board", std::string(kEmptyBoard)},
          {"turn", ""},
          {"first_turn", std::string(first_player)},
          {"my_marker", std::string(marker)},
          {"move_count", 0},
          {"winner", ""},
          {"terminal", ""},
          {"draw_offered", false}};
}

JsonMap protocol_error(std::string msg) { return {{"code", "protocol_error"}, {"msg", std::move(msg)}}; }

AppOutcome error_outcome(std::string msg) { return AppOutcome{.error = protocol_error(std::move(msg))}; }

JsonMap action_event(std::string_view command, const GameSession& session, std::string_view from) {
  return {{"type", std::string(command)},
          {"session_id", session.session_id},
          {"app_id", "ttt"},
          {"from", std::string(from)}};
}

// Call it after put_session, with the session that was stored, so that the outcome shows the
// caller the same state the store holds.
AppOutcome stored_outcome(const GameSession& session, JsonMap event) {
  return AppOutcome{.session = session_to_json(session), .event = std::move(event)};
}

// A missing key and a value that is not text both give nothing, so a caller's value_or treats a
// malformed entry from a peer like an absent one.
std::optional<std::string> payload_string(const TextMap& payload, const char* key) {
  auto it = payload.find(key);
  const std::string* text = it == payload.end() ? nullptr : value_as_text(it->second);
  return text ? std::optional(*text) : std::nullopt;
}

// The marker of a move that stands while no offer is outstanding; set by an outgoing offer.
void clear_offer_sent(GameSession& session) {
  // Changes the entry only where it exists, so a session that never offered a draw does not gain
  // the key.
  if (auto it = session.metadata.find("draw_offer_sent"); it != session.metadata.end()) it->second = false;
}

// The type is checked before get<bool>, which would throw on an entry of another JSON type.
bool offer_sent(const GameSession& session) {
  auto it = session.metadata.find("draw_offer_sent");
  return it != session.metadata.end() && it->second.is_boolean() && it->second.get<bool>();
}

constexpr std::string_view kInvalidBoard = "Board must be nine cells of '_', 'X' or 'O'";

}  // namespace

TicTacToe::TicTacToe(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {}

// Seconds per status: 86400 is one day. A status that is not listed has no limit of its own here.
// The static local lives until the program ends, so the returned reference stays valid.
const TimeToLive& TicTacToe::time_to_live() {
  static const TimeToLive ttl{{"pending", 86400.0}, {"active", 86400.0}};
  return ttl;
}

// A clock reading before zero is raised to 0, so session times are never negative.
double TicTacToe::now() const { return std::max(0.0, clock_->now_timestamp()); }

// Delivery and ttl are filled from delivery_method and time_to_live, the same sources the running
// code uses, so a change there reaches the manifest by itself. A new action must be added to the
// actions list here and to the known-command checks in both handlers.
AppManifest TicTacToe::manifest() const {
  AppManifest m{.app_id = "ttt",
                .display_name = "Tic-Tac-Toe",
                .icon = "ttt",
                .session_type = "turn_based",
                .actions = {"challenge", "accept", "decline", "move", "resign", "draw_offer", "draw_accept",
                            "draw_decline"},
                .version = 1,
                .max_players = 2};
  for (const auto& action : m.actions) m.delivery[action] = delivery_method(action);
  for (const auto& [status, seconds] : time_to_live()) m.ttl[status] = seconds;
  return m;
}

// An expiry is stored at once, even though the action that met it is then refused. The expired
// flag marks the call that made the change; a later call finds a session whose status already
// reads "expired" and is stopped by the status checks instead.
TicTacToe::Found TicTacToe::find_for_action(std::string_view session_id, std::string_view my) {
  Found found{store_.find_session(session_id, my)};
  if (found.session && expire_session(*found.session, time_to_live(), now())) {
    store_.put_session(*found.session);
    found.expired = true;
  }
  return found;
}

AppOutcome TicTacToe::incoming_challenge(std::string_view session_id, std::string_view from, std::string_view my) {
  // A repeated challenge must not reset a game under way: the session as it stands, unchanged.
  if (auto existing = store_.find_session(session_id, my)) return AppOutcome{.session = session_to_json(*existing)};
  // From here on the challenge is new to this identity. The sender is both the contact and the
  // initiator, so the opponent is known at once on this side, while the challenger learns its
  // opponent from the accept.
  GameSession session = new_session(std::string(session_id), now());
  session.identity_id = std::string(my);
  session.app_id = "ttt";
  session.contact_hash = std::string(from);
  session.initiator = std::string(from);
  session.metadata = initial_state("O", from);
  // Unread is set to 1 and not counted up: it says that something new arrived, not how much.
  session.unread = 1;
  store_.put_session(session);
  return stored_outcome(session, action_event("challenge", session, from));
}

// Takes the session by value, already checked for expiry and sender by handle_incoming. The
// board's form comes first and fails as a protocol_error without a session; a well-formed move
// that breaks the rules fails as invalid_move and returns the unchanged session, so the caller can
// see what this side holds.
AppOutcome TicTacToe::incoming_move(GameSession session, const TextMap& payload, std::string_view from) {
  const std::string b = payload_string(payload, "b").value_or("");
  if (!is_board(b)) return error_outcome(std::string(kInvalidBoard));
  if (auto refusal = validate_move(session, payload, from)) {
    return AppOutcome{.session = session_to_json(session),
                      .error = JsonMap{{"code", "invalid_move"}, {"msg", *refusal}, {"ref", "move"}}};
  }
  // Only an unsigned value is read. By now validate_move has accepted the move, so n is the number
  // after this copy's count: with 2 moves stored, n is 3.
  uint64_t n = 0;
  if (auto it = payload.find("n"); it != payload.end()) {
    if (const auto* u = it->second.get_if<uint64_t>()) n = *u;
  }
  const std::string x = payload_string(payload, "x").value_or("");
  session.metadata["board"] = b;
  session.metadata["move_count"] = n;
  session.metadata["turn"] = payload_string(payload, "t").value_or("");
  session.metadata["terminal"] = x;
  // The winner is taken from the sender, not from the payload's "w": only the player who moved can
  // have completed a line.
  session.metadata["winner"] = x == "win" ? std::string(from) : std::string();
  // A move answers a draw offer in either direction, so both the offer received and the offer sent
  // lapse.
  session.metadata["draw_offered"] = false;
  clear_offer_sent(session);
  (void)session_status_after(session, "move", !x.empty(), now());
  session.unread = 1;
  store_.put_session(session);
  JsonMap event = action_event("move", session, from);
  event["payload"] = string_map_to_json(payload);
  return stored_outcome(session, std::move(event));
}

// A challenge and an error are handled before the lookup, since neither needs an existing session.
// For the rest the order is: known command, session found, not expired, allowed sender, and then
// the command's own checks. Each refusal returns before the put at the end.
AppOutcome TicTacToe::handle_incoming(std::string_view session_id, std::string_view command, const TextMap& payload,
                                      std::string_view from, std::string_view my) {
  if (command == "challenge") return incoming_challenge(session_id, from, my);
  // The peer's error is passed to the caller as it came; no session is looked up or changed, so an
  // error cannot affect the game or call for an answer.
  if (command == "error") return AppOutcome{.error = string_map_to_json(payload)};
  const bool known = command == "accept" || command == "decline" || command == "move" || command == "resign" ||
                     command == "draw_offer" || command == "draw_accept" || command == "draw_decline";
  if (!known) return error_outcome("Unknown command: " + std::string(command));

  Found found = find_for_action(session_id, my);
  if (!found.session) return error_outcome("Unknown session");
  if (found.expired) return AppOutcome{.session = session_to_json(*found.session), .error = protocol_error("Session expired")};
  if (auto refusal = player_refusal(*found.session, command, from, my)) return error_outcome(*refusal);
  // From here on session is a local copy. Changes made before a later refusal, such as a contact
  // filled in or a status moved on, are dropped with it.
  GameSession session = std::move(*found.session);
  const double t = now();

  if (command == "move") return incoming_move(std::move(session), payload, from);
  if (command == "accept" || command == "decline" || command == "resign" || command == "draw_accept") {
    // A peer may not move a session out of a status the table does not allow: nothing is stored.
    if (command == "accept" && session.contact_hash.empty()) session.contact_hash = std::string(from);
    if (auto moved = session_status_after(session, command, false, t); !moved) return error_outcome(moved.error().message());
  }
  if (command == "accept") {
    // The game starts as the challenge set it, whatever the accept carries.
    std::string first = state_text(session, "first_turn");
    session.metadata["board"] = std::string(kEmptyBoard);
    // first_turn comes from this side's own record of the challenge; the initiator stands in when
    // that entry is missing or empty.
    session.metadata["turn"] = first.empty() ? session.initiator : first;
    session.metadata["move_count"] = 0;
  } else if (command == "resign") {
    const std::string first_turn = state_text(session, "first_turn");
    session.metadata["terminal"] = "resign";
    // The winner is the player who did not resign. If the sender is not the first player, the
    // first player wins; if the sender is the first player, this side wins. With A first, B
    // resigning gives A, and A resigning gives this side, B.
    session.metadata["winner"] = from != first_turn ? first_turn : std::string(my);
  } else if (command == "draw_offer") {
    // An offer changes no status: the game goes on, and a move or a decline withdraws the offer.
    session.metadata["draw_offered"] = true;
    clear_offer_sent(session);
  } else if (command == "draw_accept") {
    // Only an offer this side made and that still stands can be accepted.
    if (!offer_sent(session)) return error_outcome("No draw offer to accept");
    session.metadata["terminal"] = "draw";
    session.metadata["draw_offered"] = false;
    clear_offer_sent(session);
  } else if (command == "draw_decline") {
    session.metadata["draw_offered"] = false;
    clear_offer_sent(session);
  }
  session.unread = 1;
  store_.put_session(session);
  return stored_outcome(session, action_event(command, session, from));
}

// Each check returns a text and an empty payload, and nothing is stored until all have passed. The
// order decides which text the player sees when several things are wrong: session, expiry, status,
// turn, cell index, occupied cell, opponent.
OutgoingOutcome TicTacToe::outgoing_move(std::string_view session_id, const TextMap& payload, std::string_view my) {
  Found found = find_for_action(session_id, my);
  if (!found.session) return {line("Session not found"), {}};
  if (found.expired) return {line("Session expired"), {}};
  GameSession session = std::move(*found.session);
  if (session.status != "active") return {line("Session is not active (" + session.status + ")"), {}};
  if (state_text(session, "turn") != my) return {line("Not your turn"), {}};
  auto cell_value = payload.find("i");
  const auto cell = cell_value == payload.end() ? std::nullopt : value_as_i64(cell_value->second);
  if (!cell || *cell < 0 || *cell > 8) return {line("Invalid cell index"), {}};
  std::string board = state_text(session, "board");
  const auto index = static_cast<size_t>(*cell);
  // The size test comes first because the stored board may be shorter than nine cells; reading
  // board[index] past its end would be undefined.
  if (index >= board.size() || board[index] != '_') {
    return {line("Cell " + std::to_string(*cell) + " is already occupied"), {}};
  }
  const int64_t count = state_move_count(session);
  // The mark follows from the number of moves made, not from my_marker: count 0 gives X, count 1
  // gives O, count 8 gives X for the ninth move.
  board[index] = count % 2 == 0 ? 'X' : 'O';
  const int64_t n = count + 1;
  std::string terminal;
  std::string next;
  // The win is tested before the draw, so a ninth move that fills the board and completes a line
  // counts as a win. On either result next stays empty, because nobody is to move.
  if (winner_of(board)) {
    terminal = "win";
  } else if (is_draw(board)) {
    terminal = "draw";
  } else {
    const std::string first_turn = state_text(session, "first_turn");
    // The turn passes to the other player: the first player if someone else moved, otherwise the
    // contact. The contact is empty on the challenger's side until an accept has arrived, hence
    // the check that follows.
    next = my != first_turn ? first_turn : session.contact_hash;
    if (next.empty()) return {line("Opponent unknown"), {}};
  }
  TextMap out{{"i", Value::integer(*cell)},
              {"b", Value(board)},
              {"n", Value::integer(n)},
              {"t", Value(next)},
              {"x", Value(terminal)}};
  // The winner is sent only with a win, since a receiver refuses a move that names a winner
  // without one.
  if (terminal == "win") out.emplace("w", Value(std::string(my)));

  session.metadata["board"] = board;
  session.metadata["move_count"] = n;
  session.metadata["turn"] = next;
  session.metadata["terminal"] = terminal;
  session.metadata["winner"] = terminal == "win" ? std::string(my) : std::string();
  session.metadata["draw_offered"] = false;
  clear_offer_sent(session);
  (void)session_status_after(session, "move", !terminal.empty(), now());
  store_.put_session(session);
  std::string text = describe_action("move", out);
  return {std::move(text), std::move(out)};
}

// Every command gets a text for the player. A payload goes out only with a move, an accept on a
// known session, or an unknown command, which passes its own payload through and stores nothing.
OutgoingOutcome TicTacToe::handle_outgoing(std::string_view session_id, std::string_view command,
                                           const TextMap& payload, std::string_view my) {
  if (command == "challenge") {
    // An empty id asks for a fresh random one. The contact is left unset, because the challenger's
    // copy takes its opponent from the sender of the accept.
    GameSession session = new_session(session_id.empty() ? random_session_id() : std::string(session_id), now());
    session.identity_id = std::string(my);
    session.app_id = "ttt";
    session.initiator = std::string(my);
    session.metadata = initial_state("X", my);
    store_.put_session(std::move(session));
    return {line("Sent a challenge!"), {}};
  }
  if (command == "move") return outgoing_move(session_id, payload, my);
  const bool known = command == "accept" || command == "decline" || command == "resign" ||
                     command == "draw_offer" || command == "draw_accept" || command == "draw_decline";
  if (!known) return {line(command), payload};

  Found found = find_for_action(session_id, my);
  if (found.expired) return {line("Session expired"), {}};
  std::optional<GameSession>& session = found.session;
  const double t = now();
  if (command == "accept") {
    if (!session) return {line("Challenge accepted"), {}};
    (void)session_status_after(*session, "accept", false, t);
    // The same rule as for a received accept, so both copies begin with the same player to move.
    std::string turn = state_text(*session, "first_turn");
    if (turn.empty()) turn = session->initiator;
    session->metadata["board"] = std::string(kEmptyBoard);
    session->metadata["turn"] = turn;
    store_.put_session(*session);
    return {line("Challenge accepted"), TextMap{{"b", Value(std::string(kEmptyBoard))}, {"t", Value(turn)}}};
  }
  if (command == "decline") {
    if (session) {
      (void)session_status_after(*session, "decline", false, t);
      store_.put_session(*session);
    }
    return {line("Challenge declined"), {}};
  }
  if (command == "resign") {
    if (session) {
      (void)session_status_after(*session, "resign", false, t);
      session->metadata["terminal"] = "resign";
      session->metadata["winner"] = session->contact_hash;
      store_.put_session(*session);
    }
    return {line("Resigned."), {}};
  }
  if (command == "draw_offer") {
    if (session) {
      // This marker is what a later draw_accept from the peer is checked against.
      session->metadata["draw_offer_sent"] = true;
      store_.put_session(*session);
    }
    return {line("Offered a draw"), {}};
  }
  if (command == "draw_accept") {
    if (session) {
      (void)session_status_after(*session, "draw_accept", false, t);
      session->metadata["terminal"] = "draw";
      session->metadata["draw_offered"] = false;
      store_.put_session(*session);
    }
    return {line("Draw accepted"), {}};
  }
  return {line("Declined draw offer"), {}};
}

// Only a move is checked against the rules; on a known, unexpired session any other command
// passes. An unknown session allows nothing but a challenge, which is what creates one. An expiry
// found here is stored although the method only gives a verdict.
ActionVerdict TicTacToe::validate_action(std::string_view session_id, std::string_view command,
                                         const TextMap& payload, std::string_view sender) {
  // The interface gives no identity: only sessions stored under an empty identity are found.
  auto session = store_.find_session(session_id, "");
  if (!session) return command == "challenge" ? ActionVerdict{} : ActionVerdict{false, "Session not found"};
  if (expire_session(*session, time_to_live(), now())) {
    store_.put_session(*session);
    return {false, "Session expired"};
  }
  if (command != "move") return {};
  if (auto refusal = validate_move(*session, payload, sender)) return {false, *refusal};
  return {};
}

JsonMap TicTacToe::session_metadata(std::string_view session_id, std::string_view my) const {
  auto session = store_.find_session(session_id, my);
  return session ? session_to_json(*session) : JsonMap{};
}

// Works from the payload alone, without a session, so it serves sent and received actions alike.
// The winner's mark comes from the move number: 5 is odd and gives X, 6 gives O, and a number that
// is missing or not unsigned also gives O. An unknown command is shown by its own name.
std::string TicTacToe::describe_action(std::string_view command, const TextMap& payload) const {
  if (command == "move") {
    const std::string x = payload_string(payload, "x").value_or("");
    std::optional<uint64_t> n;
    if (auto it = payload.find("n"); it != payload.end()) {
      if (const auto* u = it->second.get_if<uint64_t>()) n = *u;
    }
    if (x == "draw") return line("Game drawn!");
    if (x == "win") return line(std::string(n && *n % 2 == 1 ? "X" : "O") + " wins!");
    return line(n ? "Move " + std::to_string(*n) : std::string("Move ?"));
  }
  if (command == "error") return line("Error: " + payload_string(payload, "msg").value_or("Unknown"));
  if (command == "accept") return line("Challenge accepted");
  if (command == "resign") return line("Resigned.");
  if (command == "decline") return line("Challenge declined");
  if (command == "challenge") return line("Sent a challenge!");
  if (command == "draw_offer") return line("Offered a draw");
  if (command == "draw_accept") return line("Draw accepted");
  if (command == "draw_decline") return line("Draw declined");
  return line(command);
}

// The answers that end a game or settle an offer go "direct"; every other command, known or not,
// is "opportunistic".
std::string TicTacToe::delivery_method(std::string_view command) const {
  return command == "resign" || command == "draw_accept" || command == "draw_decline" ? "direct" : "opportunistic";
}

std::optional<GameSession> TicTacToe::snapshot_session(std::string_view session_id, std::string_view my) const {
  return store_.find_session(session_id, my);
}

// Puts back what snapshot_session returned. An empty snapshot means there was no session at that
// time, so restoring it removes one created since, such as by a challenge that is to be undone.
void TicTacToe::restore_session(std::string_view session_id, std::string_view my,
                                std::optional<GameSession> snapshot) {
  if (snapshot) {
    store_.put_session(std::move(*snapshot));
  } else {
    store_.remove_session(session_id, my);
  }
}

}  // namespace kibu::tictactoe
