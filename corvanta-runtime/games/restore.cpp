/*
 * Keeps the games' in-memory sessions in step with the stored ones. Both functions go through
 * rollback_outgoing: with a session it puts that session into the game, with nullopt it takes the
 * session out.
 */
#include "corvanta-runtime/games/restore.hpp"

#include <optional>
#include <utility>

#include "corvanta-db/app_sessions.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "kibu/router/router.hpp"
#include "kibu/session/session.hpp"
#include "kibu/session/transitions.hpp"

namespace corvanta::runtime {

size_t restore_game_sessions(kibu::GameRouter& router, db::DbPool& pool, std::string_view identity_id) {
  size_t restored = 0;
  for (const auto& row : db::list_app_sessions(pool, identity_id)) {
    auto session = kibu::session_from_json(row);
    if (!session || session->identity_id != identity_id) continue;
    if (session->status == "declined" || session->status == "completed" || session->status == "expired") continue;
    // Copied out because the call below moves *session away, and the order in which its arguments
    // are evaluated is not fixed.
    const std::string app_id = session->app_id;
    const std::string session_id = session->session_id;
    if (router.rollback_outgoing(app_id, session_id, identity_id, std::move(*session))) ++restored;
  }
  return restored;
}

double unanswered_challenge_seconds() { return kibu::kPendingDefaultTtl + kibu::kExpiryGraceSeconds; }

std::vector<RemovedChallenge> remove_unanswered_challenges(kibu::GameRouter& router, db::DbPool& pool, double now) {
  std::vector<RemovedChallenge> removed;
  {
    // The block gives the connection and statement back before the deletes below use the pool.
    auto conn = pool.get();
    if (!conn) return removed;
    // An initiator equal to the contact marks the peer's challenge, so the identity's own waiting
    // challenges stay. The comparison is strict: a row exactly at the limit is kept.
    auto stmt = (*conn)->prepare(
        "SELECT session_id, identity_id, app_id FROM app_sessions WHERE status = 'pending' "
        "AND initiator = contact_hash AND initiator != identity_id AND last_action_at < ?1");
    if (!stmt) return removed;
    stmt->bind(1, now - unanswered_challenge_seconds());
    while (auto row = stmt->step()) {
      if (!*row) break;
      auto sid = stmt->column_text(0);
      auto identity = stmt->column_text(1);
      auto app = stmt->column_text(2);
      if (sid && identity && app) removed.push_back({std::move(*sid), std::move(*identity), std::move(*app)});
    }
  }
  // Deleting while the SELECT was still stepping would change the table under it, so the rows are
  // collected first.
  for (const auto& challenge : removed) {
    db::delete_app_session(pool, challenge.session_id, challenge.identity_id);
    (void)router.rollback_outgoing(challenge.app_id, challenge.session_id, challenge.identity_id, std::nullopt);
  }
  return removed;
}

}  // namespace corvanta::runtime
