/*
 * Tracks how far an outgoing game action got, stores that in its session's metadata and tells the
 * page. A step enters by message id through report_game_delivery_step, which either queues it on a
 * held pending action or stores it at once; release_game_send works off the queue and lifts the
 * hold. Both store through update_game_session_delivery_state, which emits only after a successful
 * write. The pending map is shared and guarded by its mutex, which is released before each
 * co_await. Looking up stale sessions is a separate read.
 */
#include "corvanta-runtime/games/delivery_state.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <utility>

#include "corvanta-db/app_sessions.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {
namespace {

// The column as a JSON object; anything else (NULL, not text, not JSON, not an object) reads
// as an empty object, so the state still gets written over unreadable metadata.
nlohmann::json metadata_object(const db::Statement& row, int column) {
  if (row.column_type(column) != db::ValueType::Text) return nlohmann::json::object();
  // Parses without exceptions: bad text gives a discarded value, which the next line turns into an
  // empty object.
  auto parsed = nlohmann::json::parse(row.column_text(column).value_or("{}"), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

std::optional<std::string> text_column(const db::Statement& row, int column) {
  if (row.column_type(column) != db::ValueType::Text) return std::nullopt;
  return row.column_text(column);
}

// Not the same set as the final states below: "propagated" ends the tracking of a message, yet a
// session in that state can still be overwritten.
bool ends_game_tracking(std::string_view step) {
  return step == "failed" || step == "propagated" || step == "delivered";
}

void forget_pending_game_action(RuntimeState& state, const std::string& msg_id) {
  std::lock_guard lock(state.pending_game_actions.mutex);
  state.pending_game_actions.value.erase(msg_id);
}

}  // namespace

bool is_final_game_delivery_state(std::string_view state) {
  return state == "delivered" || state == "failed" || state == "undelivered";
}

// Returns true only when the new state was committed. A missing row, a database error and a state
// that is already final all give false.
bool write_session_delivery_state(db::DbPool& pool, std::string_view session_id, std::string_view identity_id,
                                  std::string_view delivery_state, double now) {
  auto conn = pool.get();
  if (!conn) return false;
  // Immediate mode takes SQLite's write lock before the read, so no other writer can change the
  // metadata between the SELECT and the UPDATE.
  auto tx = db::Transaction::begin(**conn, db::Transaction::Mode::Immediate);
  if (!tx) return false;
  auto read = (*conn)->prepare("SELECT metadata FROM app_sessions WHERE session_id = ?1 AND identity_id = ?2");
  if (!read) return false;
  read->bind(1, session_id).bind(2, identity_id);
  auto row = read->step();
  if (!row || !*row) return false;
  nlohmann::json metadata = metadata_object(*read, 0);
  // The metadata is already parsed into its own object, so the SELECT can be ended before the same
  // connection updates the row.
  read->reset();
  // A final state stays: once "delivered" is stored, a late "failed" changes nothing, not even
  // updated_at.
  if (auto it = metadata.find(kDeliveryStateKey);
      it != metadata.end() && it->is_string() && is_final_game_delivery_state(it->get_ref<const std::string&>())) {
    return false;
  }
  metadata[std::string(kDeliveryStateKey)] = std::string(delivery_state);
  std::string text;
  try {
    text = metadata.dump();
  } catch (const nlohmann::json::exception&) {
    text = "{}";
  }
  auto write = (*conn)->prepare(
      "UPDATE app_sessions SET metadata = ?1, updated_at = ?2 WHERE session_id = ?3 AND identity_id = ?4");
  if (!write) return false;
  write->bind(1, text).bind(2, now).bind(3, session_id).bind(4, identity_id);
  if (!write->run()) return false;
  return tx->commit().has_value();
}

std::vector<StaleGameSession> load_stale_pending_game_sessions(db::DbPool& pool, double now) {
  std::vector<StaleGameSession> out;
  auto conn = pool.get();
  if (!conn) return out;
  // Picks sessions that the identity started itself and that are still pending; the strict
  // comparison leaves out one created exactly at the cutoff.
  auto stmt = (*conn)->prepare(
      "SELECT session_id, identity_id, contact_hash, metadata FROM app_sessions "
      "WHERE status = 'pending' AND initiator = identity_id AND created_at < ?1");
  if (!stmt) return out;
  stmt->bind(1, now - kStaleGameSessionSeconds);
  // Kept apart from `out`, which stays empty, so an error halfway through returns no sessions
  // instead of a partial list.
  std::vector<StaleGameSession> rows;
  for (;;) {
    auto step = stmt->step();
    if (!step) return out;
    if (!*step) break;
    auto session_id = text_column(*stmt, 0);
    auto identity_id = text_column(*stmt, 1);
    auto contact_hash = text_column(*stmt, 2);
    // A row without all three texts can't be reported on, so it is passed over without ending the
    // scan.
    if (!session_id || !identity_id || !contact_hash) continue;
    const nlohmann::json metadata = metadata_object(*stmt, 3);
    if (auto it = metadata.find(kDeliveryStateKey); it != metadata.end() && it->is_string()) {
      const auto& value = it->get_ref<const std::string&>();
      if (value == "delivered" || value == "undelivered") continue;
    }
    rows.push_back({std::move(*session_id), std::move(*identity_id), std::move(*contact_hash)});
  }
  return rows;
}

asio::awaitable<void> update_game_session_delivery_state(std::shared_ptr<RuntimeState> state, std::string session_id,
                                                         std::string identity_id, std::string contact_hash,
                                                         std::string delivery_state) {
  auto pool = state->db;
  // Read before the job is queued, so updated_at is the time of the step and not of its turn on
  // the pool.
  const double now = state->clock->now_timestamp();
  auto write = [pool, session_id, identity_id, delivery_state, now] {
    return write_session_delivery_state(*pool, session_id, identity_id, delivery_state, now);
  };
  auto written = co_await db::run_db_task(state->blocking, std::move(write));
  // Nothing was stored, so the page is not told of a change.
  if (!written || !*written) co_return;
  // The session that changed, not every session: a step costs the page the same whatever is stored.
  auto read = [pool, identity_id, session_id] { return db::get_app_session(*pool, session_id, identity_id); };
  auto session = co_await db::run_db_task(state->blocking, std::move(read));
  if (!session || !*session) co_return;
  auto changed = nlohmann::json::array({std::move(**session)});
  // Copies `changed`; the next emit moves it away, so the two can't swap places as written.
  state->emitter->emit("active_games", {{"hash", contact_hash}, {"games", changed}});
  state->emitter->emit("all_game_sessions", {{"sessions", std::move(changed)}});
}

asio::awaitable<void> report_game_delivery_step(std::shared_ptr<RuntimeState> state, std::string msg_id,
                                                std::string step) {
  std::optional<PendingGameAction> game;
  {
    std::lock_guard lock(state->pending_game_actions.mutex);
    auto it = state->pending_game_actions.value.find(msg_id);
    if (it == state->pending_game_actions.value.end()) co_return;
    // The send is not released yet: the step waits in the entry, in arrival order, for
    // release_game_send.
    if (it->second.held) {
      it->second.held_steps.push_back(std::move(step));
      co_return;
    }
    // Copied out, because the lock can't be kept across the co_await below and the entry may be
    // erased meanwhile.
    game = it->second;
  }
  auto update = update_game_session_delivery_state(state, game->session_id, game->identity_id, game->contact_hash,
                                                   step);
  co_await std::move(update);
  if (ends_game_tracking(step)) forget_pending_game_action(*state, msg_id);
}

// Applies the queued steps in batches until none are left, and returns whether there were any.
asio::awaitable<bool> release_game_send(std::shared_ptr<RuntimeState> state, std::string msg_id) {
  bool applied = false;
  for (;;) {
    PendingGameAction game;
    {
      std::lock_guard lock(state->pending_game_actions.mutex);
      auto it = state->pending_game_actions.value.find(msg_id);
      if (it == state->pending_game_actions.value.end()) co_return applied;
      // The hold is lifted under the same lock that finds the queue empty, so no step can slip in
      // between and be left behind. A step that arrives while a batch is being stored is found on
      // the next pass.
      if (it->second.held_steps.empty()) {
        it->second.held = false;
        co_return applied;
      }
      // Copy first, then clear: the copy carries the steps to apply.
      game = it->second;
      it->second.held_steps.clear();
    }
    applied = true;
    // Still held meanwhile: steps reported now queue behind these.
    for (const std::string& step : game.held_steps) {
      auto update = update_game_session_delivery_state(state, game.session_id, game.identity_id, game.contact_hash,
                                                       step);
      co_await std::move(update);
      // A closing step ends the release: with "propagated" followed by another step in the batch,
      // only "propagated" is applied and the entry is erased.
      if (ends_game_tracking(step)) {
        forget_pending_game_action(*state, msg_id);
        co_return applied;
      }
    }
  }
}

}  // namespace corvanta::runtime
