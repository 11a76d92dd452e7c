/*
 * Plays a local game action and sends it to the peer, keeping the game, the database and the
 * message queue in step. The command checks its arguments and the route on its own task, then
 * hands the rest to one blocking job: move the game, store and show "pending", queue the message,
 * and then either store the action as "sending" or undo the move. A queued message is tracked as
 * held until its row is stored, and the release afterwards lets waiting delivery steps through.
 * The queuing, row and event helpers here also serve the resend command.
 */
#include "corvanta-commands/commands/games/send.hpp"

#include <algorithm>
#include <expected>
#include <mutex>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "corvanta-commands/commands/games/queries.hpp"
#include "corvanta-commands/commands/messaging/preflight.hpp"
#include "corvanta-commands/commands/messaging/send_sequence.hpp"
#include "corvanta-commands/commands/shared/game_sessions.hpp"
#include "corvanta-commands/commands/shared/transport_query.hpp"
#include "corvanta-db/app_sessions.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/announce/first_send.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/games/delivery_state.hpp"
#include "corvanta-runtime/lxmf/game_send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "kibu/envelope/envelope.hpp"
#include "kibu/envelope/json.hpp"
#include "kibu/router/router.hpp"

namespace corvanta::commands {
namespace {

using GameSendResult = std::expected<nlohmann::json, AppError>;

// Longer input is cut to these lengths, not refused for its length.
constexpr size_t kGameDestChars = 128;
constexpr size_t kGameNameChars = 64;

// No session, a record that is not an object, and a missing or non-text status all count as
// unfinished, so the action goes on to the game.
bool send_game_is_terminal_status(const std::optional<nlohmann::json>& session) {
  if (!session || !session->is_object()) return false;
  auto it = session->find("status");
  if (it == session->end() || !it->is_string()) return false;
  // The type check above is needed: asking for a string reference throws on another type.
  const auto& status = it->get_ref<const std::string&>();
  return status == "completed" || status == "declined" || status == "expired";
}

// A move the game refused comes back with no payload entries.
bool send_game_move_refused(std::string_view command, const kibu::GameEnvelope& envelope) {
  // Only a move is judged by its payload. Other actions, such as a challenge, may rightly have an
  // empty one.
  if (command != "move") return false;
  auto it = envelope.find("p");
  if (it == envelope.end()) return true;
  const auto* map = it->second.get_if<kibu::ValueMap>();
  // An entry that is not a map counts as refused, like an empty map.
  return !map || map->empty();
}

// Bytes outside A to Z pass unchanged, so UTF-8 text stays whole and the locale plays no part.
std::string send_game_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Turns the game's wording into a fixed reason by searching for parts of it. The turn test comes
// first, so "Invalid: not your turn" gives "not_your_turn", while "Cell is occupied" gives
// "invalid_move". Text that matches nothing gives "dispatch_failed".
std::string send_game_refusal_reason(std::string_view text) {
  const std::string lower = send_game_lower_ascii(text);
  const auto has = [&lower](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("not your turn")) return "not_your_turn";
  if (has("invalid") || has("illegal") || has("occupied") || has("cell")) return "invalid_move";
  return "dispatch_failed";
}

// Tells only whether a manager exists at this moment; the lock is gone when the answer is used.
bool send_game_manager_present(runtime::RuntimeState& state) {
  std::lock_guard lock(state.lxmf.mutex);
  return state.lxmf.value.has_value();
}

// A clock set before the epoch gives 0, not a negative time.
double send_game_now(const runtime::RuntimeState& state) { return std::max(state.clock->now_timestamp(), 0.0); }

// Blocking: the body of queue_game_message.
QueuedGameMessage queue_game_message_now(runtime::RuntimeState& state, const std::string& destination,
                                         std::string text, const kibu::GameFields& fields, uint8_t method,
                                         const GameSendTracking& tracking) {
  QueuedGameMessage queued;
  {
    // Held only to copy the sender hash. The send below is given the guarded manager with its
    // mutex, so this lock ends first.
    std::lock_guard lock(state.lxmf.mutex);
    if (!state.lxmf.value) return queued;
    queued.sender = state.lxmf.value->lxmf_hash_hex;
  }
  std::optional<std::string> tracked;
  // Called from within the send with the message id, so the entry does not have to wait until the
  // send returns. The id is kept as well, so the entry can be removed if the send then fails.
  auto track = [&](const std::string& id) {
    track_game_send(state, id, tracking);
    tracked = id;
  };
  queued.msg_id = runtime::send_message_with_kibu_fields(state.lxmf, destination, std::move(text), fields,
                                                          state.db.get(), method, track);
  if (queued.msg_id) {
    // Wakes the tick loop, so the message need not wait for the next regular round.
    state.tick_wakeup.notify_one();
  } else if (tracked) {
    // The send had named an id but then failed. Without this the entry would stay for a message
    // that was never queued.
    std::lock_guard lock(state.pending_game_actions.mutex);
    state.pending_game_actions.value.erase(*tracked);
  }
  return queued;
}

// A step that went to the blocking pool on its own: what it threw counts as a failed worker.
template <typename F>
std::expected<std::invoke_result_t<F&>, std::string> send_game_attempt(F step) {
  // Lets a step fail without ending the whole job: the exception becomes error text, and the
  // caller decides whether to go on.
  try {
    // A step without a result needs its own branch, since there is no value to put into the
    // expected.
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      step();
      return {};
    } else {
      return step();
    }
  } catch (...) {
    return std::unexpected(base::exception_text(std::current_exception()));
  }
}

// One action from the finished-session check on.
struct GameActionPlay {
  std::string dest;
  std::string app_id;
  std::string command;
  std::string sid;
  std::string identity;
  uint8_t method = 0;
  // When absent, the game gets an empty map and the stored action gets {}.
  std::optional<nlohmann::json> payload;
};

// Either the message id or the reason is set, never both: an id means the message was queued, a
// reason means it was not.
struct PlayedGameAction {
  std::optional<std::string> msg_id;
  std::optional<std::string> reason;
  // Read after the "sending" row; nothing when that job failed.
  std::optional<GameSessionUpdate> update;
};

// Blocking: the finished-session check, the game's move, the "pending" row and its lists, the
// send, and then the stored action and "sending" row or the rollback. One job: each pool step
// on its own costs two thread hand-offs, more than the work. Events go out in the same order.
PlayedGameAction play_game_action(runtime::RuntimeState& state, const GameActionPlay& play) {
  const std::string& sid = play.sid;
  const std::string& identity = play.identity;
  const std::string& dest = play.dest;
  const std::string& app_id = play.app_id;
  const std::string& command = play.command;
  // Without an id there is no stored session to check. A failed read does not block the action
  // either; only a status known to be final does.
  if (!sid.empty()) {
    auto stored = send_game_attempt([&] { return db::get_app_session(*state.db, sid, identity); });
    if (stored && send_game_is_terminal_status(*stored)) return {.reason = "session_terminal"};
  }

  const kibu::TextMap payload_map = play.payload ? kibu::json_to_string_map(*play.payload) : kibu::TextMap{};
  auto& router = *state.game_router;
  // Taken before the dispatch, which changes the game's session. Both the refused move and the
  // failed send go back to this point.
  auto checkpoint = router.snapshot_before_outgoing(app_id, sid, identity);
  auto dispatched = router.dispatch_outgoing(app_id, sid, command, payload_map, identity);
  if (!dispatched) {
    BASE_LOG(warn, kGameTraceTarget, "dispatch_outgoing returned error", {"step", "send.dispatch_err"},
             {"sid", game_trace_label(sid)}, {"command", command}, {"error", dispatched.error().message()});
    return {.reason = "dispatch_failed"};
  }

  // A refused move still comes back as a successful dispatch, so it has to be recognised by its
  // envelope before anything is stored or sent.
  if (send_game_move_refused(command, dispatched->envelope)) {
    std::string reason = send_game_refusal_reason(dispatched->text);
    BASE_LOG(info, kKibuTraceTarget, "short-circuiting outgoing KIBU action", {"step", "send.rejected_local"},
             {"sid", game_trace_label(sid)}, {"app_id", app_id}, {"command", command}, {"reason", reason},
             {"fallback", dispatched->text});
    // The checkpoint is moved away here, which is fine because this branch returns and never
    // reaches the second rollback.
    if (auto back = router.rollback_outgoing(app_id, sid, identity, std::move(checkpoint)); !back) {
      BASE_LOG(warn, kKibuTraceTarget, "rollback_outgoing failed after local KIBU rejection",
               {"step", "send.local_reject.rollback_err"}, {"sid", game_trace_label(sid)}, {"app_id", app_id},
               {"error", back.error().message()});
    }
    return {.reason = std::move(reason)};
  }
  BASE_LOG(info, kGameTraceTarget, "dispatch_outgoing returned envelope", {"step", "send.dispatch_ok"},
           {"sid", game_trace_label(sid)}, {"app_id", app_id}, {"command", command}, {"dest", game_trace_label(dest)},
           {"my", game_trace_label(identity)});

  // Built after the move, so the interface already shows the new position while the message is
  // being queued. If the metadata cannot be read there is no row to write, but the lists are still
  // read and sent.
  auto pending_row = game_session_row(state, app_id, sid, identity, dest, "pending");
  auto pending = send_game_attempt([&] {
    if (pending_row) db::upsert_app_session(*state.db, *pending_row);
    return read_game_session_update(*state.db, identity, sid, dest);
  });
  if (pending) emit_game_session_update(state, std::move(*pending));

  auto fields = kibu::build_game_fields(dispatched->envelope);
  // Stored with the action below, and what a later resend reads back, so the peer gets the same
  // envelope again.
  base::ByteVec packed = kibu::encode_envelope(dispatched->envelope);
  auto queuing = send_game_attempt([&] {
    return queue_game_message_now(state, dest, std::move(dispatched->text), fields, play.method,
                                  {.session_id = sid, .identity_id = identity, .contact_hash = dest, .app_id = app_id});
  });
  // A send that threw is treated like one that gave no id, and so leads to the rollback.
  QueuedGameMessage queued = queuing ? std::move(*queuing) : QueuedGameMessage{};
  BASE_LOG(info, kGameTraceTarget, "LXMF send_message_with_kibu_fields returned", {"step", "send.lxmf_submitted"},
           {"sid", game_trace_label(sid)}, {"command", command}, {"msg_id_some", queued.msg_id.has_value()},
           {"msg_id", game_trace_label(queued.msg_id.value_or(""))}, {"sender", game_trace_label(queued.sender)});

  if (queued.msg_id) {
    // Both a missing payload and an explicit null are stored as {}.
    const nlohmann::json payload_json =
        play.payload && !play.payload->is_null() ? *play.payload : nlohmann::json::object();
    // Numbered and stored in one write, so a move received meanwhile never takes the same number.
    db::AppActionRow row{.session_id = sid,
                         .identity_id = identity,
                         .command = command,
                         .payload_json = payload_json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                         .sender = queued.sender,
                         .timestamp = send_game_now(state)};
    // Keeps the result of the write apart from the lists read after it, so the lists are still
    // usable when the write reported an error.
    struct Stored {
      std::expected<int64_t, std::string> action;
      GameSessionUpdate update;
    };
    auto sending = game_session_row(state, app_id, sid, identity, dest, "sending");
    // With a session row, the action and the "sending" state go in through one call; without one,
    // only the action is stored. The lists are read afterwards in the same job.
    auto stored = send_game_attempt([&] {
      const std::span<const uint8_t> envelope(packed);
      auto action = sending ? db::append_app_action(*state.db, row, envelope, *sending)
                            : db::append_app_action(*state.db, row, envelope);
      return Stored{std::move(action), read_game_session_update(*state.db, identity, sid, dest)};
    });
    // Covers both an exception and an error returned by the write. It is only logged: the message
    // is already queued, so the action still counts as sent.
    if (!stored || !stored->action) {
      BASE_LOG(warn, kGameTraceTarget, "outbound game action not stored", {"step", "send.action_store_err"},
               {"sid", game_trace_label(sid)}, {"command", command},
               {"error", !stored ? stored.error() : stored->action.error()});
    }
    BASE_LOG(info, kGameTraceTarget, "persisted session with delivery_state=sending", {"step", "send.db_saved_sending"},
             {"sid", game_trace_label(sid)}, {"command", command});
    PlayedGameAction played{.msg_id = std::move(queued.msg_id)};
    // Stays empty when the job threw, which makes the command read the session again.
    if (stored) played.update = std::move(stored->update);
    return played;
  }

  // Looked up after the failure only to choose the reason: "lxmf_not_initialized" without a
  // manager, otherwise "send_failed".
  const bool manager_ready = send_game_manager_present(state);
  BASE_LOG(warn, kGameTraceTarget, "KIBU submit failed — rolling back", {"step", "send.failed"},
           {"sid", game_trace_label(sid)}, {"command", command}, {"mgr_ready", manager_ready});
  if (auto back = router.rollback_outgoing(app_id, sid, identity, std::move(checkpoint)); !back) {
    BASE_LOG(warn, kGameTraceTarget, "rollback_outgoing failed", {"step", "send.rollback_err"},
             {"sid", game_trace_label(sid)}, {"error", back.error().message()});
  }
  // The metadata after the rollback decides what happens to the "pending" row: empty removes it,
  // anything else turns it into "failed", and a failed read leaves it alone.
  auto after = router.session_metadata(app_id, sid, identity);
  if (after && after->empty()) {
    // The action had created the session (a challenge): no trace of it is kept.
    (void)send_game_attempt([&] { db::delete_app_session(*state.db, sid, identity); });
  } else if (after) {
    // The row now holds the position from before the action, marked as failed, so the stored board
    // agrees with the game again.
    auto failed = game_session_row(state, app_id, sid, identity, dest, "failed");
    if (failed) (void)send_game_attempt([&] { db::upsert_app_session(*state.db, *failed); });
  }
  // The lists with the "pending" state have already gone out, so the interface needs this second
  // set to see the undone move.
  auto after_rollback = send_game_attempt([&] { return read_game_session_update(*state.db, identity, sid, dest); });
  if (after_rollback) emit_game_session_update(state, std::move(*after_rollback));
  return {.reason = manager_ready ? "send_failed" : "lxmf_not_initialized"};
}

}  // namespace

// Both optional values stay in the object as null when not set, so a reader finds the same five
// keys on success and failure.
nlohmann::json game_action_result_payload(bool ok, std::string_view session_id, std::string_view command,
                                          std::optional<std::string> msg_id, std::optional<std::string> reason) {
  return {{"ok", ok},
          {"session_id", session_id},
          {"command", command},
          {"msg_id", msg_id ? nlohmann::json(std::move(*msg_id)) : nlohmann::json()},
          {"reason", reason ? nlohmann::json(std::move(*reason)) : nlohmann::json()}};
}

kibu::Value json_to_msgpack_value(const nlohmann::json& json) { return kibu::json_to_value(json); }

// Shortens ids for the log to 8 bytes: "a1b2c3d4e5f60718" becomes "a1b2c3d4". Text of up to 8
// bytes is returned whole. Seven letters followed by a two-byte character would be cut inside that
// character, so the result is empty.
std::string game_trace_label(std::string_view text) {
  if (text.size() <= 8) return std::string(text);
  // A continuation byte right after the cut means the cut splits a character.
  if ((static_cast<unsigned char>(text[8]) & 0xC0) == 0x80) return std::string();
  return std::string(text.substr(0, 8));
}

asio::awaitable<QueuedGameMessage> queue_game_message(std::shared_ptr<runtime::RuntimeState> state,
                                                      std::string destination, std::string text,
                                                      kibu::GameFields fields, uint8_t method,
                                                      GameSendTracking tracking) {
  // Everything is moved into the job, which must own its data while it runs on another thread. It
  // is mutable so that the text can be moved on into the send.
  auto send = [state, destination = std::move(destination), text = std::move(text), fields = std::move(fields),
               method, tracking = std::move(tracking)]() mutable {
    return queue_game_message_now(*state, destination, std::move(text), fields, method, tracking);
  };
  auto pending = base::run_blocking(state->blocking, std::move(send));
  auto queued = co_await std::move(pending);
  // A failed worker gives an empty result, so callers have a single failure to test for: no
  // message id.
  co_return queued ? std::move(*queued) : QueuedGameMessage{};
}

// Marks the entry as held, so delivery steps wait until release_game_send is called. Callers must
// release it after storing the "sending" row. An entry with the same message id is replaced.
void track_game_send(runtime::RuntimeState& state, const std::string& msg_id, const GameSendTracking& tracking) {
  std::lock_guard lock(state.pending_game_actions.mutex);
  state.pending_game_actions.value.insert_or_assign(msg_id, runtime::PendingGameAction{.session_id = tracking.session_id,
                                                                                      .identity_id = tracking.identity_id,
                                                                                      .contact_hash = tracking.contact_hash,
                                                                                      .detail = tracking.app_id,
                                                                                      .queued_at = send_game_now(state),
                                                                                      .held = true});
}

// Takes the position from the game's live session and not from the database, so it must be called
// after the move or rollback it should show. Gives nothing when the metadata cannot be read.
std::optional<db::AppSessionRow> game_session_row(runtime::RuntimeState& state, const std::string& app_id,
                                                  const std::string& session_id, const std::string& identity_id,
                                                  const std::string& contact_hash, std::string delivery_state) {
  auto fields = state.game_router->session_metadata(app_id, session_id, identity_id);
  if (!fields) return std::nullopt;
  return app_session_row(state, session_id, identity_id, app_id, contact_hash, std::move(*fields),
                         std::move(delivery_state));
}

asio::awaitable<std::optional<GameSessionUpdate>> store_game_session(std::shared_ptr<runtime::RuntimeState> state,
                                                                     std::optional<db::AppSessionRow> row,
                                                                     std::string identity_id, std::string session_id,
                                                                     std::string contact_hash) {
  // Writing and reading share one job, so the lists include the new row. Without a row it only
  // reads.
  auto store = [db = state->db, row = std::move(row), identity_id, session_id, contact_hash] {
    if (row) db::upsert_app_session(*db, *row);
    return read_game_session_update(*db, identity_id, session_id, contact_hash);
  };
  auto update = co_await db::run_db_task(state->blocking, std::move(store));
  if (!update) co_return std::nullopt;
  co_return std::move(*update);
}

// The event and the command's answer are the same object, so listener and caller see the same
// result.
nlohmann::json emit_game_action_result(runtime::RuntimeState& state, nlohmann::json result) {
  state.emitter->emit("game_action_result", result);
  return result;
}

// Failures come back in two ways. Bad arguments and actions that were not sent give an answer with
// ok false and a result event, while inbox and preflight refusals give an error without an event.
asio::awaitable<GameSendResult> send_game_action(CommandContext context, SendGameActionArgs args) {
  auto state = context.state;
  const std::string dest = runtime::truncate_trimmed(args.dest_hash, kGameDestChars);
  const std::string app_id = runtime::truncate_trimmed(args.app_id, kGameNameChars);
  const std::string command = runtime::truncate_trimmed(args.command, kGameNameChars);
  const std::string sid = runtime::truncate_trimmed(args.session_id.value_or(""), kGameIdChars);
  const uint8_t method = parse_delivery_method(args.delivery_method);
  // Success is derived from the missing reason, so each failing path must give one.
  const auto answer = [&](std::optional<std::string> msg_id, std::optional<std::string> reason) {
    const bool ok = !reason;
    return emit_game_action_result(*state,
                                   game_action_result_payload(ok, sid, command, std::move(msg_id), std::move(reason)));
  };

  // Tested before any network step. The session id may be empty here, unlike in a resend.
  if (!runtime::is_hex_len_between(dest, 16, 64) || app_id.empty() || command.empty()) {
    co_return answer(std::nullopt, "invalid_params");
  }
  auto inbox = co_await require_offline_inbox(state, method);
  if (!inbox) co_return std::unexpected(inbox.error());
  co_await resolve_send_destination(state, dest);
  auto preflight = preflight_delivery_method(state, dest, std::nullopt, method, kPayloadGame);
  if (auto ready = co_await std::move(preflight); !ready) co_return std::unexpected(ready.error());
  auto announcing = runtime::maybe_announce_for_recipient(state, dest);
  (void)co_await std::move(announcing);
  // Read once and used for the play and the final emit, so a change of the active identity
  // meanwhile cannot split one action between two identities.
  const std::string identity = co_await game_identity_key(state);

  GameActionPlay play{.dest = dest, .app_id = app_id, .command = command, .sid = sid, .identity = identity,
                      .method = method, .payload = std::move(args.payload)};
  // The job holds the state and its own copy of the action, so it does not depend on this
  // coroutine's frame.
  auto work = [state, play = std::move(play)] { return play_game_action(*state, play); };
  auto playing = base::run_blocking(state->blocking, std::move(work));
  auto played = co_await std::move(playing);
  // The game's move and the emits ran on this task before: what they throw still ends the command.
  if (!played) throw std::runtime_error(played.error());
  // No release is needed, since without a message id no tracked entry is left.
  if (!played->msg_id) co_return answer(std::nullopt, std::move(played->reason));

  const std::string& msg_id = *played->msg_id;
  // Comes after the job has tried to store the action and the "sending" row, so steps that waited
  // are applied on top of them.
  auto release = runtime::release_game_send(state, msg_id);
  const bool stepped = co_await std::move(release);
  // Emits at once, so here the result event goes out before the final session lists, the reverse
  // of a resend.
  auto result = answer(msg_id, std::nullopt);
  // Steps applied on release made the session read before them old.
  if (played->update && !stepped) {
    emit_game_session_update(*state, std::move(*played->update));
  } else {
    // Reads the session again, either because a step changed it or because the job brought no
    // lists back.
    co_await emit_game_session(state, identity, sid, dest);
  }
  co_return result;
}

}  // namespace corvanta::commands
