/*
 * Writes delivery steps into outbound message rows and reads the stored method back. Each
 * statement here names both the message id and the identity, so a row of another identity is
 * neither changed nor seen. Write results are discarded, which leaves the method that is read back
 * as the only answer a caller gets.
 */
#include "corvanta-runtime/tick/persist.hpp"

#include <string>

#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-db/messages/messages.hpp"

namespace corvanta::runtime {

std::optional<std::string> delivery_method_for_step(std::string_view step) {
  if (step == "propagated" || step == "propagating") return "propagated";
  return std::nullopt;
}

std::optional<std::string> persist_delivery_step(db::DbPool& pool, std::string_view msg_id,
                                                 std::string_view identity_id, std::string_view new_state,
                                                 const std::optional<std::string>& method) {
  // This update has no condition on the state, so a terminal row takes the method too:
  // "delivered/direct" given "propagating" ends as "delivered/propagated".
  if (method) {
    // The connection is scoped to this block, so none is held here when the calls below are handed
    // the pool.
    if (auto conn = pool.get()) {
      auto stmt = (*conn)->prepare(
          "UPDATE messages SET delivery_method = ?1 WHERE id = ?2 AND identity_id = ?3 AND direction = 'outbound'");
      if (stmt) (void)stmt->bind(1, *method).bind(2, msg_id).bind(3, identity_id).run();
    }
  }
  (void)db::update_outbound_state(pool, msg_id, identity_id, new_state, std::nullopt);
  // Read from the row and not taken from `method`, so a step that brings no method still reports
  // the stored one.
  return db::get_delivery_method(pool, msg_id, identity_id);
}

namespace {

// `states_sql` is joined into the statement as text, since one bound parameter cannot stand for a
// list. It must be a complete parenthesised SQL list; both callers pass a constant.
bool outbound_row_in(db::DbPool& pool, std::string_view msg_id, std::string_view identity_id,
                     std::string_view states_sql) {
  auto conn = pool.get();
  if (!conn) return false;
  auto stmt = (*conn)->prepare("SELECT 1 FROM messages WHERE id = ?1 AND identity_id = ?2 AND direction = 'outbound' "
                               "AND state IN " + std::string(states_sql));
  if (!stmt) return false;
  stmt->bind(1, msg_id).bind(2, identity_id);
  return stmt->step().value_or(false);
}

}  // namespace

bool outbound_row_terminal(db::DbPool& pool, std::string_view msg_id, std::string_view identity_id) {
  return outbound_row_in(pool, msg_id, identity_id, db::kTerminalStatesSql);
}

bool outbound_row_cancelled(db::DbPool& pool, std::string_view msg_id, std::string_view identity_id) {
  return outbound_row_in(pool, msg_id, identity_id, "('cancelled')");
}

std::vector<std::optional<std::string>> mark_timed_out_sends_failed(db::DbPool& pool,
                                                                    const std::vector<std::string>& msg_ids,
                                                                    std::string_view identity_id) {
  std::vector<std::optional<std::string>> methods;
  methods.reserve(msg_ids.size());
  for (const auto& id : msg_ids) {
    (void)db::update_outbound_state(pool, id, identity_id, "failed", std::nullopt);
    // Pushed even when it is empty, so that result i belongs to id i.
    methods.push_back(db::get_delivery_method(pool, id, identity_id));
  }
  return methods;
}

}  // namespace corvanta::runtime
