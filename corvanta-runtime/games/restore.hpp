#pragma once
// Games survive a restart: the games keep their sessions in memory, so at the runtime start
// the identity's stored sessions that are still under way go back into their game. Without it a
// peer's next move would meet "Unknown session" and the user's own "Session not found".
// Challenges received and never answered leave once the games would have expired them, at the
// start and in the tick's upkeep, so a start loads only what is live.
//
//   remove_unanswered_challenges(router, pool, now);   // blocking
//   auto restored = co_await db::run_db_task(state->blocking, [&] { return restore_game_sessions(router, pool, my); });

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-db/connection/pool.hpp"

namespace kibu {
class GameRouter;
}

namespace corvanta::runtime {

// Loads the identity's rows that are not declined, completed or expired into the game each
// names; a row that does not read back or names no registered game is skipped. Blocking.
// The number of sessions restored.
size_t restore_game_sessions(kibu::GameRouter& router, db::DbPool& pool, std::string_view identity_id);

// A challenge from a peer still pending this long after its last action is one the games
// expired: their pending time and its hour of grace.
double unanswered_challenge_seconds();

struct RemovedChallenge {
  std::string session_id;
  std::string identity_id;
  std::string app_id;
};

// Deletes, of every local identity, the challenges a peer made that are still pending more
// than unanswered_challenge_seconds() after their last action (rows and actions), and drops
// them from their game. Blocking. Those removed; none on any failure.
std::vector<RemovedChallenge> remove_unanswered_challenges(kibu::GameRouter& router, db::DbPool& pool, double now);

}  // namespace corvanta::runtime
