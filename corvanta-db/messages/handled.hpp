#pragma once
// Received messages that were applied without a message row of their own (game actions,
// reactions): their ids, so that the same message served again by a relay or an Offline Inbox
// node is recognised and not applied twice. An id is kept for as long as a node may hold the
// message, then forgotten.
//
//   if (handled_message_exists(pool, id, me)) return;   // already applied
//   record_handled_message(conn, id, me, now);           // in the transaction that applied it

#include <string_view>

#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"

namespace corvanta::db {

inline constexpr double kHandledMessageKeepSeconds = 30 * 86400.0;

// True when the id was recorded for this identity; false on any failure.
bool handled_message_exists(DbPool& pool, std::string_view message_id, std::string_view identity_id);
// Records the id at `now` and forgets those recorded more than the keep time before it.
std::expected<void, SqlError> record_handled_message(Connection& conn, std::string_view message_id,
                                                     std::string_view identity_id, double now);
void record_handled_message(DbPool& pool, std::string_view message_id, std::string_view identity_id, double now);

}  // namespace corvanta::db
