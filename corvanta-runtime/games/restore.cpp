#include "corvanta-runtime/games/restore.hpp"

#include <utility>

#include "corvanta-db/app_sessions.hpp"
#include "kibu/router/router.hpp"
#include "kibu/session/session.hpp"

namespace corvanta::runtime {

size_t restore_game_sessions(kibu::GameRouter& router, db::DbPool& pool, std::string_view identity_id) {
  size_t restored = 0;
  for (const auto& row : db::list_app_sessions(pool, identity_id)) {
    auto session = kibu::session_from_json(row);
    if (!session || session->identity_id != identity_id) continue;
    if (session->status == "declined" || session->status == "completed" || session->status == "expired") continue;
    const std::string app_id = session->app_id;
    const std::string session_id = session->session_id;
    if (router.rollback_outgoing(app_id, session_id, identity_id, std::move(*session))) ++restored;
  }
  return restored;
}

}  // namespace corvanta::runtime
