#pragma once
// Games survive a restart: the games keep their sessions in memory, so at the runtime start
// the identity's stored sessions that are still under way go back into their game. Without it a
// peer's next move would meet "Unknown session" and the user's own "Session not found".
//
//   auto restored = co_await db::run_db_task(state->blocking, [&] { return restore_game_sessions(router, pool, my); });

#include <cstddef>
#include <string_view>

#include "corvanta-db/connection/pool.hpp"

namespace kibu {
class GameRouter;
}

namespace corvanta::runtime {

// Loads the identity's rows that are not declined, completed or expired into the game each
// names; a row that does not read back or names no registered game is skipped. Blocking.
// The number of sessions restored.
size_t restore_game_sessions(kibu::GameRouter& router, db::DbPool& pool, std::string_view identity_id);

}  // namespace corvanta::runtime
