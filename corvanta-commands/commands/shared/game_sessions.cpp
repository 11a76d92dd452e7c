/*
 * Sends one stored game session to the page and writes session rows. For sending, a job on the
 * blocking pool reads the record into a GameSessionUpdate, and the coroutine then turns that into
 * events. For writing, the whole row is built first, with defaults for what the field map lacks,
 * and then handed to the pool. The jobs own copies of their strings and a share of the database,
 * so they do not lean on the caller's data.
 */
#include "corvanta-commands/commands/shared/game_sessions.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "corvanta-db/app_sessions.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {

GameSessionUpdate read_game_session_update(db::DbPool& pool, const std::string& identity_id,
                                           const std::string& session_id, std::optional<std::string> contact_hash) {
  // The database call takes the session id before the identity id, the reverse of this function's
  // order; both are strings, so a swap would still compile. The contact hash is passed through
  // without being compared with the record.
  return {.contact_hash = std::move(contact_hash),
          .session_id = session_id,
          .session = db::get_app_session(pool, session_id, identity_id)};
}

void emit_game_session_update(runtime::RuntimeState& state, GameSessionUpdate update) {
  if (!update.session) {
    // A row that cannot be read reads as gone; the page's next load of the list shows it again.
    // A blank id names no session: nothing changed.
    if (update.session_id.empty()) {
      state.emitter->emit("all_game_sessions", nlohmann::json{{"sessions", nlohmann::json::array()}});
    } else {
      // The contact hash plays no part here: a deleted session is announced by its id alone, even
      // when a contact was given.
      state.emitter->emit("game_session_deleted", nlohmann::json{{"session_id", update.session_id}});
    }
    return;
  }
  // Both events carry lists, so the single session is wrapped in an array of one.
  auto changed = nlohmann::json::array({std::move(*update.session)});
  if (update.contact_hash) {
    // This event copies the array because the one below moves it away; changing their order means
    // changing which of them moves.
    state.emitter->emit("active_games", nlohmann::json{{"games", changed}, {"hash", *update.contact_hash}});
  }
  state.emitter->emit("all_game_sessions", nlohmann::json{{"sessions", std::move(changed)}});
}

asio::awaitable<void> emit_game_session(std::shared_ptr<runtime::RuntimeState> state, std::string identity_id,
                                        std::string session_id, std::optional<std::string> contact_hash) {
  auto read = [db = state->db, identity_id, session_id, contact_hash] {
    return read_game_session_update(*db, identity_id, session_id, contact_hash);
  };
  // There are two kinds of nothing: an empty update means the job failed, while an update without
  // a session means no record was read and goes out as a deletion.
  auto update = co_await db::run_db_task(state->blocking, std::move(read));
  // A read task that itself failed tells the page nothing.
  if (update) emit_game_session_update(*state, std::move(*update));
}

// Takes status, initiator, metadata and created_at from the field map and ignores its other keys.
// A value of the wrong type counts as missing, so {"status": 3} gives "pending".
std::optional<db::AppSessionRow> app_session_row(const runtime::RuntimeState& state, std::string session_id,
                                                 std::string identity_id, std::string app_id,
                                                 std::string contact_hash, nlohmann::json::object_t fields,
                                                 std::optional<std::string> delivery_state) {
  if (session_id.empty()) {
    BASE_LOG(warn, kGameTraceTarget, "refusing to persist app_session with empty session_id",
             {"step", "save_session.empty_sid_rejected"}, {"app_id", app_id}, {"identity_id", identity_id},
             {"contact_hash", contact_hash}, {"delivery_state", delivery_state.value_or("")});
    return std::nullopt;
  }
  // A clock before the epoch is raised to 0, so a reading of -5 is stored as 0.
  const double now = std::max(state.clock->now_timestamp(), 0.0);
  // The pointer leads into `fields` and is null for a missing key; a JSON null gives a real
  // pointer, which the type checks then turn away.
  const auto field = [&](const char* key) -> const nlohmann::json* {
    const auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
  };
  db::AppSessionRow row;
  row.session_id = std::move(session_id);
  row.identity_id = std::move(identity_id);
  row.app_id = std::move(app_id);
  row.app_version = 1;
  row.contact_hash = std::move(contact_hash);
  const auto* status = field("status");
  row.status = status && status->is_string() ? status->get<std::string>() : "pending";
  const auto* initiator = field("initiator");
  row.initiator = initiator && initiator->is_string() ? initiator->get<std::string>() : "";
  const auto* metadata = field("metadata");
  if (metadata && metadata->is_object()) row.metadata = metadata->get<nlohmann::json::object_t>();
  // Comes after the metadata so that the argument wins: {"board":"x","delivery_state":"old"} with
  // "delivered" keeps the board and replaces the state. Without an argument, a state already in
  // the metadata stays.
  if (delivery_state) row.metadata["delivery_state"] = *delivery_state;
  const auto* created = field("created_at");
  // The stored row is not consulted, so a save without this field carries the present time as its
  // creation time.
  row.created_at = created && created->is_number() ? created->get<double>() : now;
  row.unread = 0;
  row.updated_at = now;
  row.last_action_at = now;
  return row;
}

asio::awaitable<void> save_app_session(std::shared_ptr<runtime::RuntimeState> state, std::string session_id,
                                       std::string identity_id, std::string app_id, std::string contact_hash,
                                       nlohmann::json::object_t fields, std::optional<std::string> delivery_state) {
  // Built before the job is queued, so the timestamps do not include any wait for a pool thread.
  auto row = app_session_row(*state, std::move(session_id), std::move(identity_id), std::move(app_id),
                             std::move(contact_hash), std::move(fields), std::move(delivery_state));
  if (!row) co_return;
  auto write = [db = state->db, row = std::move(*row)] { db::upsert_app_session(*db, row); };
  (void)co_await db::run_db_task(state->blocking, std::move(write));
}

}  // namespace corvanta::commands
