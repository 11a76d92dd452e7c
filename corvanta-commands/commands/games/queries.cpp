/*
 * Answers the game queries and the two small changes, marking a session read and deleting it.
 * Apart from the manifest list, which comes straight from the game router, each handler trims the
 * id it was given, if any, looks up the address that sessions are filed under, and runs its
 * database work through run_db_step. The three reading handlers pass a failed step on as the
 * command's error. Marking and deleting finish with an event, so that open views follow.
 */
#include "corvanta-commands/commands/games/queries.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-commands/commands/shared/game_sessions.hpp"
#include "corvanta-db/app_sessions.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "kibu/router/router.hpp"

namespace corvanta::commands {
namespace {

using GameQueryResult = std::expected<nlohmann::json, AppError>;

// Carries both reads out of one blocking step. The session is empty when none matches the id and
// identity.
struct GameSessionDetail {
  std::optional<nlohmann::json> session;
  std::vector<nlohmann::json> actions;
};

}  // namespace

nlohmann::json game_manifest_json(const kibu::AppManifest& manifest) {
  return {{"app_id", manifest.app_id},
          {"version", manifest.version},
          {"display_name", manifest.display_name},
          {"icon", manifest.icon},
          {"session_type", manifest.session_type},
          {"max_players", manifest.max_players},
          {"actions", manifest.actions}};
}

std::vector<nlohmann::json> list_app_actions(db::DbPool& pool, std::string_view session_id,
                                             std::string_view identity_id) {
  std::vector<nlohmann::json> actions;
  auto conn = pool.get();
  // Without a connection or a statement the result is an empty list, the same as for a session
  // that has no actions.
  if (!conn) return actions;
  // The order by action_num is part of the result: callers get the actions from the lowest number
  // up.
  auto stmt = (*conn)->prepare(
      "SELECT * FROM app_actions WHERE session_id = ?1 AND identity_id = ?2 ORDER BY action_num ASC");
  if (!stmt) return actions;
  stmt->bind(1, session_id).bind(2, identity_id);
  while (auto record = db::app_action_row_to_json(*stmt)) actions.push_back(std::move(*record));
  return actions;
}

// Sessions are keyed by the identity's lxmf_hash, not by its identity_hash; a query using the
// other hash would look under the wrong key. Without an active identity the key is an empty
// string.
asio::awaitable<std::string> game_identity_key(std::shared_ptr<runtime::RuntimeState> state) {
  auto looking = runtime::active_identity_hashes_async(std::move(state));
  auto hashes = co_await std::move(looking);
  co_return hashes ? hashes->lxmf_hash : std::string();
}

// Needs neither the database nor an active identity, only the games registered with the router.
asio::awaitable<GameQueryResult> get_available_games(CommandContext context) {
  const auto manifests = context.state->game_router->list_manifests();
  nlohmann::json games = nlohmann::json::array();
  for (const auto& manifest : manifests) games.push_back(game_manifest_json(manifest));
  co_return games;
}

asio::awaitable<GameQueryResult> get_all_game_sessions(CommandContext context) {
  auto state = context.state;
  auto identity = co_await game_identity_key(state);
  auto read = [db = state->db, identity] { return db::list_app_sessions(*db, identity); };
  auto rows = co_await run_db_step(state->blocking, "get_all_game_sessions", std::move(read));
  if (!rows) co_return std::unexpected(rows.error());
  // The parentheses matter: with braces nlohmann would make the rows the single element of an
  // outer array.
  co_return nlohmann::json(std::move(*rows));
}

asio::awaitable<GameQueryResult> get_active_games(CommandContext context, std::string hash) {
  auto state = context.state;
  // The cleaned id serves both as the filter and as the "hash" in the answer, so the answer can
  // differ from the text that was passed in.
  const std::string contact = runtime::truncate_trimmed(hash, kGameIdChars);
  auto identity = co_await game_identity_key(state);
  auto read = [db = state->db, identity, contact] { return db::list_app_sessions(*db, identity, contact); };
  auto rows = co_await run_db_step(state->blocking, "get_active_games", std::move(read));
  if (!rows) co_return std::unexpected(rows.error());
  co_return nlohmann::json{{"hash", contact}, {"games", std::move(*rows)}};
}

asio::awaitable<GameQueryResult> get_game_session_detail(CommandContext context, std::string session_id) {
  auto state = context.state;
  const std::string sid = runtime::truncate_trimmed(session_id, kGameIdChars);
  auto identity = co_await game_identity_key(state);
  // Session and actions are read in the same step and under the same identity, so another
  // identity's actions for this id are not mixed in.
  auto read = [db = state->db, identity, sid] {
    GameSessionDetail detail;
    detail.session = db::get_app_session(*db, sid, identity);
    detail.actions = list_app_actions(*db, sid, identity);
    return detail;
  };
  auto detail = co_await run_db_step(state->blocking, "game_session_detail", std::move(read));
  if (!detail) co_return std::unexpected(detail.error());
  // An unknown session is not an error: the command resolves with "session" set to null.
  co_return nlohmann::json{{"session", detail->session ? std::move(*detail->session) : nlohmann::json()},
                           {"actions", std::move(detail->actions)}};
}

asio::awaitable<GameQueryResult> mark_game_read(CommandContext context, std::string session_id) {
  auto state = context.state;
  const std::string sid = runtime::truncate_trimmed(session_id, kGameIdChars);
  auto identity = co_await game_identity_key(state);
  auto mark = [db = state->db, identity, sid] {
    auto conn = db->get();
    if (!conn) return;
    // The identity is part of the condition, so a session with the same id under another identity
    // keeps its unread count.
    auto stmt = (*conn)->prepare("UPDATE app_sessions SET unread = 0 WHERE session_id = ?1 AND identity_id = ?2");
    if (!stmt) return;
    stmt->bind(1, sid).bind(2, identity);
    (void)stmt->run();
  };
  // A failed update changes nothing the list would not show anyway.
  (void)co_await run_db_step(state->blocking, "mark_game_read", std::move(mark));
  // Sent after the update has finished, so what listeners receive is read from the row as it then
  // stands.
  co_await emit_game_session(state, identity, sid, std::nullopt);
  co_return nlohmann::json();
}

asio::awaitable<GameQueryResult> delete_game_session(CommandContext context, std::string session_id) {
  auto state = context.state;
  const std::string sid = runtime::truncate_trimmed(session_id, kGameIdChars);
  // An id made of blanks trims to nothing and is refused here, before any lookup, delete or event.
  if (sid.empty()) co_return std::unexpected(app_error_bad_request("session_id required"));
  auto identity = co_await game_identity_key(state);
  auto remove = [db = state->db, identity, sid] { db::delete_app_session(*db, sid, identity); };
  (void)co_await run_db_step(state->blocking, "delete_game_session", std::move(remove));
  // The event and the answer both carry the trimmed id, the same text the delete was run with.
  state->emitter->emit("game_session_deleted", nlohmann::json{{"session_id", sid}});
  co_return nlohmann::json{{"session_id", sid}};
}

}  // namespace corvanta::commands
