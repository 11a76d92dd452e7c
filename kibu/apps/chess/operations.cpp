// What the chess app tells the router besides the actions themselves: its manifest, the session
// view, the action texts, how each command travels, and the snapshot that undoes an action.

#include <algorithm>
#include <random>
#include <utility>

#include "kibu/apps/chess/chess.hpp"
#include "kibu/apps/chess/rules.hpp"
#include "kibu/apps/chess/state.hpp"

namespace kibu::chess {
namespace {

std::string operations_line(std::string_view text) { return "[KIBU Chess] " + std::string(text); }

// The codes come from terminal_status and claimable_draw, plus agr, which the draw_accept handlers
// write. An unknown code falls back to a plain word, since describe_action takes it straight from
// a payload.
std::string draw_word(std::string_view reason) {
  if (reason == "ins") return "insufficient material";
  if (reason == "3fr") return "threefold repetition";
  if (reason == "50m") return "fifty-move rule";
  if (reason == "agr") return "agreement";
  if (reason == "sm") return "stalemate";
  return "draw";
}

std::string win_word(std::string_view reason) {
  if (reason == "cm") return "checkmate";
  if (reason == "rsn") return "resignation";
  return "win";
}

// One engine per thread, seeded on first use, so threads share no generator state and need no
// lock. outgoing_accept uses only the lowest bit of the number.
uint32_t operations_random_coin() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint32_t>(engine());
}

}  // namespace

// An empty coin selects the random one. Passing a function fixes the colours: one that returns 1
// makes the accepting side White, one that returns 0 the challenger.
Chess::Chess(std::shared_ptr<const base::Clock> clock, std::function<uint32_t()> coin)
    : clock_(std::move(clock)), coin_(coin ? std::move(coin) : std::function<uint32_t()>(operations_random_coin)) {}

// Lifetimes in seconds by status: 86400 is one day for pending, 604800 is seven days for active.
// The manifest publishes this same table, so the announced times match those used for expiry.
const TimeToLive& Chess::time_to_live() {
  static const TimeToLive ttl{{"pending", 86400.0}, {"active", 604800.0}};
  return ttl;
}

// A negative clock reading becomes 0.
double Chess::now() const { return std::max(0.0, clock_->now_timestamp()); }

// Expiry is noticed when a session is next used, and is stored here, so it lasts although the
// caller then refuses the action. An unknown session gives an empty session with expired false, so
// callers have to test both.
Chess::Found Chess::find_for_action(std::string_view session_id, std::string_view my) {
  Found found{store_.find_session(session_id, my)};
  if (found.session && expire_session(*found.session, time_to_live(), now())) {
    store_.put_session(*found.session);
    found.expired = true;
  }
  return found;
}

AppManifest Chess::manifest() const {
  AppManifest m{.app_id = "chess",
                .display_name = "Chess",
                .icon = "chess",
                .session_type = "turn_based",
                .actions = {"challenge", "accept", "decline", "move", "resign", "draw_offer", "draw_accept",
                            "draw_decline"},
                .version = 1,
                .max_players = 2};
  // Asking delivery_method for each listed action keeps the manifest in step with the answers
  // given per command.
  for (const auto& action : m.actions) m.delivery[action] = delivery_method(action);
  for (const auto& [status, seconds] : time_to_live()) m.ttl[status] = seconds;
  return m;
}

ActionVerdict Chess::validate_action(std::string_view session_id, std::string_view command, const TextMap& payload,
                                     std::string_view sender) {
  // The interface gives no identity: only sessions stored under an empty identity are found.
  auto session = store_.find_session(session_id, "");
  // Only a challenge may name an unknown session, because it is the command that creates one.
  if (!session) return command == "challenge" ? ActionVerdict{} : ActionVerdict{false, "Session not found"};
  if (expire_session(*session, time_to_live(), now())) {
    store_.put_session(*session);
    return {false, "Session expired"};
  }
  // For other commands this verdict says only that the session exists and has not expired; the
  // rules are applied to moves alone.
  if (command != "move") return {};
  if (auto refusal = validate_move(*session, payload, sender)) return {false, *refusal};
  return {};
}

JsonMap Chess::session_metadata(std::string_view session_id, std::string_view my) const {
  auto session = store_.find_session(session_id, my);
  return session ? session_to_json(*session) : JsonMap{};
}

std::string Chess::describe_action(std::string_view command, const TextMap& payload) const {
  if (command == "move") {
    if (payload.empty()) return operations_line("");
    const std::string x = payload_text(payload, "x");
    const std::string r = payload_text(payload, "r");
    const std::string m = payload_text(payload, "m");
    // A drawing move shows the result without the move, while a winning one shows both: m=h5f7,
    // x=win and r=cm give "h5f7# (checkmate)" after the prefix.
    if (x == "draw") return operations_line("Draw (" + draw_word(r) + ")");
    if (x == "win") return operations_line(m + "# (" + win_word(r) + ")");
    return operations_line(m);
  }
  if (command == "error") {
    auto it = payload.find("msg");
    const std::string* msg = it == payload.end() ? nullptr : value_as_text(it->second);
    return operations_line("Error: " + (msg ? *msg : std::string("Unknown")));
  }
  if (command == "accept") return operations_line("Challenge accepted");
  if (command == "resign") return operations_line("Resigned.");
  if (command == "decline") return operations_line("Challenge declined");
  if (command == "challenge") return operations_line("Sent a challenge!");
  if (command == "draw_offer") {
    const std::string r = payload_text(payload, "r");
    if (r == "3fr") return operations_line("Claimed threefold repetition");
    if (r == "50m") return operations_line("Claimed fifty-move rule");
    return operations_line("Offered a draw");
  }
  if (command == "draw_accept") return operations_line("Draw accepted");
  if (command == "draw_decline") return operations_line("Draw declined");
  return operations_line(command);
}

std::string Chess::delivery_method(std::string_view command) const {
  return command == "resign" || command == "draw_accept" || command == "draw_decline" ? "direct" : "opportunistic";
}

std::optional<GameSession> Chess::snapshot_session(std::string_view session_id, std::string_view my) const {
  return store_.find_session(session_id, my);
}

// Expects a snapshot taken before the action. An empty one means that no session existed then, so
// the one the action created is removed, as with a first challenge; otherwise the earlier copy
// overwrites the changed session.
void Chess::restore_session(std::string_view session_id, std::string_view my, std::optional<GameSession> snapshot) {
  if (snapshot) {
    store_.put_session(std::move(*snapshot));
  } else {
    store_.remove_session(session_id, my);
  }
}

}  // namespace kibu::chess
