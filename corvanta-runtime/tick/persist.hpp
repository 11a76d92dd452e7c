#pragma once
// The tick task's writes to the messages table, each one blocking job: a delivery step of one
// outgoing message, and the failure of messages whose proof never came. Both read back the
// delivery method the interface is told.
//
//   auto method = persist_delivery_step(pool, msg_id, identity_id, "propagating", "propagated");

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-db/connection/pool.hpp"

namespace corvanta::runtime {

// The method a step stores with it: "propagated" for the two propagation steps, else none.
std::optional<std::string> delivery_method_for_step(std::string_view step);

// Stores `method` (when given) and then the state, unless the row is already terminal; the
// row's delivery method afterwards, or nothing. Database failures read as nothing.
std::optional<std::string> persist_delivery_step(db::DbPool& pool, std::string_view msg_id,
                                                 std::string_view identity_id, std::string_view new_state,
                                                 const std::optional<std::string>& method);

// Whether the outbound row is in a terminal state ("delivered", "propagated", "failed",
// "cancelled", "rejected"); false for a missing row and on failure.
bool outbound_row_terminal(db::DbPool& pool, std::string_view msg_id, std::string_view identity_id);

// Whether the user cancelled the outbound message; false for a missing row and on failure.
bool outbound_row_cancelled(db::DbPool& pool, std::string_view msg_id, std::string_view identity_id);

// Fails each message (terminal rows stay as they are); one method per id, in order.
std::vector<std::optional<std::string>> mark_timed_out_sends_failed(db::DbPool& pool,
                                                                    const std::vector<std::string>& msg_ids,
                                                                    std::string_view identity_id);

}  // namespace corvanta::runtime
