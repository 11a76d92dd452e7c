/*
 * Sends the newest stored envelope of a session again without asking the game to play anything.
 * The session and envelope are read in one blocking step, the envelope is parsed for the message
 * text and fields, and the message then takes the same destination, preflight and announce steps
 * as a first send. Once queued it is tracked as held, so the "sending" row has to be stored before
 * the release that lets delivery steps through. Refusals before queuing come back as errors
 * without a result event, while a failed queuing is an answer with ok false.
 */
#include "corvanta-commands/commands/games/resend.hpp"

#include <memory>
#include <utility>

#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-commands/commands/games/queries.hpp"
#include "corvanta-commands/commands/games/send.hpp"
#include "corvanta-commands/commands/messaging/preflight.hpp"
#include "corvanta-commands/commands/messaging/send_sequence.hpp"
#include "corvanta-commands/commands/shared/game_sessions.hpp"
#include "corvanta-commands/commands/shared/transport_query.hpp"
#include "corvanta-db/app_sessions.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-runtime/announce/first_send.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/games/delivery_state.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "kibu/envelope/envelope.hpp"
#include "kibu/envelope/fields.hpp"

namespace corvanta::commands {
namespace {

// The two parts stay separate because a missing session and a missing envelope are refused with
// different messages.
struct ResendStoredAction {
  std::optional<nlohmann::json> session;
  std::optional<base::ByteVec> envelope;
};

// A missing key and a value of another type, such as null, both read as "", so the caller's check
// of the text covers them as well.
std::string resend_text_of(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The second parameter serves as both owner and sender, so actions received from the peer are
// passed over. With action 0 sent, 1 received, 2 sent and 3 sent but stored without an envelope,
// the result is the envelope of 2.
std::optional<base::ByteVec> last_outbound_envelope(db::DbPool& pool, std::string_view session_id,
                                                    std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return std::nullopt;
  auto stmt = (*conn)->prepare(
      "SELECT envelope_mp FROM app_actions\n"
      "         WHERE session_id = ?1 AND identity_id = ?2 AND sender = ?2 AND envelope_mp IS NOT NULL\n"
      "         ORDER BY action_num DESC LIMIT 1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, session_id).bind(2, identity_id);
  auto row = stmt->step();
  // A failed step and a step that found no row end the same way.
  if (!row || !*row) return std::nullopt;
  return stmt->column_blob(0);
}

asio::awaitable<std::expected<nlohmann::json, AppError>> resend_last_game_action(CommandContext context,
                                                                                 ResendLastGameActionArgs args) {
  auto state = context.state;
  // Cleaned before the emptiness check, so an id of blanks is refused like an empty one.
  const std::string sid = runtime::truncate_trimmed(args.session_id, kGameIdChars);
  const uint8_t method = parse_delivery_method(args.delivery_method);
  if (sid.empty()) co_return std::unexpected(app_error_bad_request("session_id required"));
  auto inbox = co_await require_offline_inbox(state, method);
  if (!inbox) co_return std::unexpected(inbox.error());
  const std::string identity = co_await game_identity_key(state);

  // The job holds its own copies of the database handle and strings, so nothing it uses on the
  // blocking thread depends on this coroutine's frame.
  auto read = [db = state->db, sid, identity] {
    ResendStoredAction stored;
    stored.session = db::get_app_session(*db, sid, identity);
    stored.envelope = last_outbound_envelope(*db, sid, identity);
    return stored;
  };
  auto stored = co_await run_db_step(state->blocking, "resend_last_game_action", std::move(read));
  if (!stored) co_return std::unexpected(stored.error());
  // Tested before the envelope, so a session of another identity is reported as not found,
  // whatever actions it has.
  if (!stored->session) co_return std::unexpected(AppError{"not_found", "session not found"});
  if (!stored->envelope) {
    co_return std::unexpected(AppError{"not_found", "no outbound envelope persisted for this session"});
  }
  const std::string contact = resend_text_of(*stored->session, "contact_hash");
  const std::string app_id = resend_text_of(*stored->session, "app_id");
  // Both values come from the stored row and not from the caller, so a bad one is an internal
  // error. An empty contact fails the length check.
  if (!runtime::is_hex_len_between(contact, 16, 64) || app_id.empty()) {
    co_return std::unexpected(app_error_internal("session row missing contact_hash or app_id"));
  }
  auto envelope = kibu::parse_envelope(*stored->envelope);
  if (!envelope) co_return std::unexpected(app_error_internal("envelope unpack: " + envelope.error().message()));
  // Used only for the message text and the answer. A missing or non-text "c" leaves it empty and
  // does not stop the resend.
  std::string command;
  if (auto it = envelope->find("c"); it != envelope->end()) {
    if (const auto* text = kibu::value_as_text(it->second)) command = *text;
  }
  auto fields = kibu::build_game_fields(*envelope);
  // For a tic-tac-toe move this gives "[KIBU ttt] move"; the game's own wording of the first
  // message is not used.
  std::string text = "[KIBU " + app_id + "] " + command;

  co_await resolve_send_destination(state, contact);
  auto preflight = preflight_delivery_method(state, contact, std::nullopt, method, kPayloadGame);
  if (auto ready = co_await std::move(preflight); !ready) co_return std::unexpected(ready.error());
  auto announcing = runtime::maybe_announce_for_recipient(state, contact);
  (void)co_await std::move(announcing);

  auto queuing = queue_game_message(state, contact, std::move(text), std::move(fields), method,
                                    {.session_id = sid, .identity_id = identity, .contact_hash = contact, .app_id = app_id});
  QueuedGameMessage queued = co_await std::move(queuing);
  // Nothing has been written and the game has not moved, so there is nothing to roll back, unlike
  // in a first send.
  if (!queued.msg_id) {
    co_return emit_game_action_result(*state,
                                      game_action_result_payload(false, sid, command, std::nullopt, "send_failed"));
  }
  // The row is built from the game's present metadata, with only the delivery state set anew.
  // Storing it after the release could overwrite a newer delivery state with "sending".
  auto sending = store_game_session(state, game_session_row(*state, app_id, sid, identity, contact, "sending"),
                                    identity, sid, contact);
  std::optional<GameSessionUpdate> update = co_await std::move(sending);
  auto release = runtime::release_game_send(state, *queued.msg_id);
  // Steps applied on release made the session read before them old.
  const bool stepped = co_await std::move(release);
  // After a step the lists are read afresh. Without one, the lists read while storing still hold;
  // if that job failed, no session event goes out.
  if (stepped) {
    co_await emit_game_session(state, identity, sid, contact);
  } else if (update) {
    emit_game_session_update(*state, std::move(*update));
  }
  // Emitted last, after the session lists.
  co_return emit_game_action_result(*state,
                                    game_action_result_payload(true, sid, command, *queued.msg_id, std::nullopt));
}

}  // namespace corvanta::commands
