#pragma once
// How far the message of a game challenge or move got, kept in its session's metadata as
// "delivery_state" until a final state, and the changed session the interface gets after each
// change. Driven by the LXMF tick task.
//
//   co_await update_game_session_delivery_state(state, session_id, identity_id, contact, "propagating");
//   for (auto& s : load_stale_pending_game_sessions(pool, now)) ...   // blocking

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-db/connection/pool.hpp"

namespace corvanta::runtime {

struct RuntimeState;

inline constexpr std::string_view kDeliveryStateKey = "delivery_state";
// A pending session created this long ago without a delivery proof counts as undelivered.
inline constexpr double kStaleGameSessionSeconds = 2'592'000.0;

// True for "delivered", "failed" and "undelivered", which are never overwritten.
bool is_final_game_delivery_state(std::string_view state);

// Records `delivery_state` in the session's metadata unless it already holds a final one;
// true when it wrote. Reads and writes in one immediate transaction, so a concurrent update of
// the session's metadata is never lost. Blocking.
bool write_session_delivery_state(db::DbPool& pool, std::string_view session_id, std::string_view identity_id,
                                  std::string_view delivery_state, double now);

struct StaleGameSession {
  std::string session_id;
  std::string identity_id;
  std::string contact_hash;
  friend bool operator==(const StaleGameSession&, const StaleGameSession&) = default;
};

// Pending sessions that their own identity started more than 30 days before `now` and that
// never reached "delivered" or "undelivered", of every local identity. Empty on any failure.
// Blocking.
std::vector<StaleGameSession> load_stale_pending_game_sessions(db::DbPool& pool, double now);

// Writes the state on the blocking pool and, when it changed, emits the session alone:
// "active_games" {"hash", "games": [it]} for the contact, then "all_game_sessions" {"sessions": [it]}.
asio::awaitable<void> update_game_session_delivery_state(std::shared_ptr<RuntimeState> state, std::string session_id,
                                                         std::string identity_id, std::string contact_hash,
                                                         std::string delivery_state);

// A step of an outgoing message: when the message carries a tracked game action, its session
// follows the step (update_game_session_delivery_state), and "failed", "propagated" and
// "delivered" end the tracking. A held action keeps the step for release_game_send.
asio::awaitable<void> report_game_delivery_step(std::shared_ptr<RuntimeState> state, std::string msg_id,
                                                std::string step);

// Applies the steps held for the game action sent as `msg_id`, in order, then lets later ones
// through at once. True when there were steps to apply.
asio::awaitable<bool> release_game_send(std::shared_ptr<RuntimeState> state, std::string msg_id);

}  // namespace corvanta::runtime
