/*
 * Takes a recognised game envelope from a contact, lets the game router judge it, stores the
 * resulting session and tells the interface. Database and router work runs in one task on the
 * blocking pool, whose GameRoad result the coroutine then turns into log lines, a desktop
 * notification and events. A refusal by the stored contact or by the game is still reported, as an
 * action that was not applied, while a failed dispatch or an envelope without a session id ends in
 * the log.
 */
#include "corvanta-runtime/games/inbound.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/blocking_pool.hpp"
#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/app_sessions.hpp"
#include "corvanta-runtime/display_names.hpp"
#include "corvanta-runtime/games/sessions.hpp"
#include "corvanta-runtime/inbound/text.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "kibu/router/router.hpp"

namespace corvanta::runtime {
namespace {

constexpr std::string_view kGameTraceTarget = "ttt_trace";

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because std::equal reads as many characters from b as a has.
  // The unsigned parameters keep bytes above 127 within the range that tolower accepts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string first_chars(std::string_view text) { return utf8_prefix(text, 8); }

// A missing key and a value that is not text both give "", so an empty session id below stands for
// either.
std::string envelope_text_or_empty(const kibu::GameEnvelope& envelope, const char* key) {
  auto it = envelope.find(key);
  const std::string* text = it == envelope.end() ? nullptr : kibu::value_as_text(it->second);
  return text ? *text : std::string();
}

std::string_view notification_game_name(std::string_view app_id) {
  if (app_id == "chess") return "chess";
  if (app_id == "ttt" || app_id == "tic-tac-toe" || app_id == "tictactoe") return "tic-tac-toe";
  return "a game";
}


}  // namespace

// A 32-bit FNV-1a hash of the session id, folded into 2,000,000 to 2,999,999. For "a" the hash is
// 3826002220, half of it is 1913001110, the remainder is 1110 and the id 2001110. The same session
// gets the same id each time, but two sessions can share one.
uint32_t game_notification_id(std::string_view session_id) {
  uint32_t h = 2166136261u;
  // Read as unsigned so that a byte above 127 is not sign-extended into the upper bits of the
  // hash.
  for (unsigned char c : session_id) {
    h ^= c;
    h *= 16777619u;
  }
  return (h >> 1) % 1000000u + 2000000u;
}

DesktopNotification game_notification(std::string_view name, std::string_view session_id, std::string_view app_id,
                                       std::string_view command, bool challenge) {
  // The flag counts as much as the command: a session that was new to the store is announced as a
  // challenge even if the command has another name.
  const bool is_challenge =
      challenge || equals_ignoring_ascii_case(command, "invite") || equals_ignoring_ascii_case(command, "challenge");
  const std::string game(notification_game_name(app_id));
  std::string body;
  if (is_challenge) {
    body = std::string(name) + " challenged you to " + game;
  } else if (equals_ignoring_ascii_case(command, "move")) {
    body = std::string(name) + " made a move in " + game;
  } else {
    body = std::string(name) + " sent a " + game + " update";
  }
  return DesktopNotification{.title = is_challenge ? "Game challenge" : "Game update",
                             .body = std::move(body),
                             .tag = "kibu:" + std::string(session_id),
                             .id = game_notification_id(session_id),
                             .game = true};
}

asio::awaitable<void> notify_game_message(std::shared_ptr<RuntimeState> state, std::string from, std::string sid,
                                          std::string app_id, std::string command, bool challenge) {
  // Checked before the name lookup, so no database work is done when nothing would be shown.
  if (state->app_foreground->load() || !state->notifications_enabled.load()) co_return;
  auto pool = state->db;
  auto lookup = [state, pool, from] {
    // With no active identity, the name is looked up under an empty one.
    auto ids = active_identity_hashes(*state);
    return resolve_display_name(*pool, from, ids ? ids->identity_hash : std::string());
  };
  auto name = co_await db::run_db_task(state->blocking, std::move(lookup));
  // A failed lookup does not suppress the notification; the shortened sender hash takes the place
  // of the name.
  state->notifier->show(game_notification(name ? *name : short_hash(from), sid, app_id, command, challenge));
}

namespace {

// Only the contact a stored session names acts on it: the games alone cannot tell on the
// challenger's side, where the session learns its opponent from the accept.
std::optional<std::string> stored_contact_refusal(const std::optional<nlohmann::json>& row, std::string_view from) {
  // Nothing returned means the sender may go on. That includes a session with no stored row yet,
  // as with a first challenge, and a row that names no contact.
  if (!row || !row->is_object()) return std::nullopt;
  auto contact = row->find("contact_hash");
  if (contact == row->end() || !contact->is_string() || contact->get<std::string>().empty()) return std::nullopt;
  // The hashes are hex text, so a difference in letter case is no different sender.
  if (equals_ignoring_ascii_case(contact->get<std::string>(), from)) return std::nullopt;
  return "Sender is not this session's opponent";
}

bool contact_key_known(RuntimeState& state, const std::string& contact) {
  auto bytes = base::from_hex(contact);
  // The length check guards the copy into the 16-byte hash: 32 hex digits pass, and anything
  // shorter or longer counts as unknown.
  if (!bytes || bytes->size() != 16) return false;
  base::Hash16 hash;
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  // The lock covers both the test that a manager exists and the lookup in it, so the manager
  // cannot be swapped in between by code that takes the same mutex.
  std::lock_guard lock(state.lxmf.mutex);
  return state.lxmf.value && lookup_known_identity(*state.lxmf.value, hash).has_value();
}

// What the game did with an envelope, off the runtime threads in one hand-off.
struct GameRoad {
  // An error here means that the dispatch itself failed. A game that refuses the action gives a
  // normal outcome with its error member set.
  std::expected<kibu::AppOutcome, std::string> outcome;
  std::optional<InboundSessionUpdate> update;  // stored: accepted with a change
};

}  // namespace

asio::awaitable<void> handle_game_envelope(std::shared_ptr<RuntimeState> state, kibu::GameEnvelope envelope,
                                           std::string from, std::string own_delivery_hash, double timestamp,
                                           HandledMessage message) {
  BASE_LOG(info, kRuntimeLogTarget, "Inbound KIBU game message received", {"from", from});
  const std::string sid = envelope_text_or_empty(envelope, "s");
  const std::string command = envelope_text_or_empty(envelope, "c");
  // An app text that does not parse leaves app_id empty but does not stop here; the router still
  // gets the envelope and decides.
  auto parsed = kibu::parse_app_version(envelope_text_or_empty(envelope, "a"));
  const std::string app_id = parsed ? parsed->app_id : std::string();

  // A game may take its time over an envelope: never on a runtime thread. A refused action
  // stores nothing.
  auto road = [state, envelope, from, own_delivery_hash, sid, command, app_id, timestamp,
               message = std::move(message)]() -> GameRoad {
    auto& router = *state->game_router;
    if (!sid.empty()) {
      // Runs before the dispatch, so a sender who is not the session's opponent does not reach the
      // game and cannot change its state.
      if (auto refusal = stored_contact_refusal(db::get_app_session(*state->db, sid, own_delivery_hash), from)) {
        // Shaped like a refusal by the game, so the code after the hand-off logs and reports both
        // in the same way.
        return {kibu::AppOutcome{.error = kibu::JsonMap{{"code", "protocol_error"}, {"msg", *refusal}}}, {}};
      }
    }
    auto outcome = router.dispatch_incoming(envelope, from, own_delivery_hash);
    if (!outcome) return {std::unexpected(outcome.error().message()), {}};
    // Nothing is stored without a session id, after a refusal, or when the game produced no event.
    // In the last case the action still counts as applied.
    if (sid.empty() || outcome->error || !outcome->event) return {std::move(*outcome), {}};
    // The action carries two times: that of the message, and the local clock, which is held at
    // zero or above.
    InboundGameAction action{.session_id = sid,
                             .identity_id = own_delivery_hash,
                             .app_id = app_id,
                             .command = command,
                             .sender = from,
                             .payload = nlohmann::json(*outcome->event),
                             .timestamp = timestamp,
                             .session = outcome->session,
                             .now = std::max(0.0, state->clock->now_timestamp()),
                             .message_id = message.id,
                             .message_identity_id = message.identity_id,
                             .sender_key_known = message.sender_key_known,
                             .key_known = [state](const std::string& contact) { return contact_key_known(*state, contact); }};
    InboundSessionUpdate update = update_app_session_on_inbound(*state->db, action);
    // Sessions that the store evicted to make room are rolled back in the router too, so that it
    // does not go on with sessions whose rows are gone.
    for (const auto& evicted : update.evicted) {
      (void)router.rollback_outgoing(evicted.app_id, evicted.session_id, own_delivery_hash, std::nullopt);
    }
    return {std::move(*outcome), std::move(update)};
  };
  // The coroutine resumes with the finished result, so the notification and events below follow
  // the stored change.
  auto ran = co_await base::run_blocking(state->blocking, std::move(road));
  if (!ran) {
    BASE_LOG(error, kRuntimeLogTarget, "KIBU inbound persistence task panicked", {"error", ran.error()});
    co_return;
  }
  GameRoad& result = *ran;
  if (!result.outcome) {
    BASE_LOG(warn, kGameTraceTarget, "dispatch_incoming returned error", {"step", "inbound.dispatched"},
             {"valid", false}, {"sid", first_chars(sid)}, {"command", command}, {"from", first_chars(from)},
             {"err", result.outcome.error()});
    BASE_LOG(warn, kRuntimeLogTarget, "KIBU dispatch error: " + result.outcome.error());
    co_return;
  }
  // Comes after the dispatch check, so an envelope without a session id has been through the
  // router by now. It is dropped with a log line and no event.
  if (sid.empty()) {
    BASE_LOG(warn, kGameTraceTarget, "dropping inbound KIBU envelope with empty session_id",
             {"step", "inbound.empty_sid_rejected"}, {"app_id", app_id}, {"command", command},
             {"from", first_chars(from)}, {"my", first_chars(own_delivery_hash)});
    co_return;
  }
  const kibu::AppOutcome& outcome = *result.outcome;
  BASE_LOG(info, kGameTraceTarget, "dispatch_incoming ok", {"step", "inbound.dispatched"}, {"valid", true},
           {"sid", first_chars(sid)}, {"command", command}, {"app_id", app_id}, {"from", first_chars(from)},
           {"my", first_chars(own_delivery_hash)}, {"has_session", outcome.session.has_value()},
           {"has_emit", outcome.event.has_value()}, {"has_error", outcome.error.has_value()});

  const bool applied = !outcome.error.has_value();
  if (!applied) {
    const auto& error = *outcome.error;
    auto text_of = [&error](const char* key) {
      // The error map comes from the game, so a missing or non-text entry is logged as empty text.
      auto it = error.find(key);
      return it != error.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
    };
    BASE_LOG(info, kGameTraceTarget, "inbound KIBU action refused by the game", {"step", "inbound.refused"},
             {"sid", first_chars(sid)}, {"command", command}, {"code", text_of("code")}, {"msg", text_of("msg")});
  }
  // Absent for a refused action and for one without an event; such an envelope skips the session
  // events and goes straight to the final one.
  if (result.update) {
    InboundSessionUpdate& update = *result.update;
    if (update.notify) {
      // A session that did not exist before this envelope is passed on as a challenge.
      auto notify = notify_game_message(state, from, sid, app_id, command, !update.session_existed);
      co_await std::move(notify);
    }
    // Deletions are emitted before the changed session, so the page drops the evicted ones first.
    for (const auto& evicted : update.evicted) {
      state->emitter->emit("game_session_deleted", {{"session_id", evicted.session_id}});
    }
    // The session that changed, not every session: a sender's traffic to the page stays
    // proportional to what it sent.
    auto changed = nlohmann::json::array();
    // Stays an empty array when the update carries no session; both events are then sent with an
    // empty list.
    if (update.session) changed.push_back(std::move(*update.session));
    state->emitter->emit("active_games", {{"hash", from}, {"games", changed}});
    BASE_LOG(info, kGameTraceTarget, "emitting all_game_sessions + active_games after inbound",
             {"step", "inbound.emitted_all"}, {"sid", first_chars(sid)}, {"command", command},
             {"from", first_chars(from)}, {"total_sessions", changed.size()});
    // The move has to stay last, since the event and the log line above still read the array.
    state->emitter->emit("all_game_sessions", {{"sessions", std::move(changed)}});
  }
  // Sent for refused actions too, with "applied" false, and after the session events, so a
  // listener already has the new session when it hears of the action.
  state->emitter->emit("game_action_received", {{"session_id", sid},
                                                {"app_id", app_id},
                                                {"command", command},
                                                {"from", from},
                                                {"applied", applied}});
}

}  // namespace corvanta::runtime
