#pragma once
// Received messages that were applied without a message row of their own (game actions,
// reactions) or whose row was deleted: their ids, so that the same message served again by a
// relay or an Offline Inbox node is recognised and not applied twice. An id is kept for the
// keep time after the later of its handling and its message's own signed time, that time taken
// no later than the clock skew ahead of the local time; a message whose own time is older than
// the keep time, or further ahead than the skew, is refused, so no id is forgotten while its
// message could still be applied, and no peer makes an id stay for longer.
//
//   if (handled_message_exists(pool, id, me)) return;   // already applied
//   if (handled_window_passed(message.timestamp, now)) return;   // too old to tell
//   if (handled_time_ahead(message.timestamp, now)) return;      // dated too far ahead
//   record_handled_message(conn, id, me, now, message.timestamp);

#include <string_view>

#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"

namespace corvanta::db {

inline constexpr double kHandledMessageKeepSeconds = 30 * 86400.0;
// How far ahead of the local clock a sender's clock may run: a day covers a clock set to local
// time in any time zone.
inline constexpr double kHandledClockSkewSeconds = 86400.0;

// True when a message signed at `message_time` is older than the keep time before `now`, or
// its time is not a finite number: its id may have been forgotten already.
bool handled_window_passed(double message_time, double now);
// True when a message signed at `message_time` is dated further ahead of `now` than the skew.
bool handled_time_ahead(double message_time, double now);

// True when the id was recorded for this identity; false on any failure.
bool handled_message_exists(DbPool& pool, std::string_view message_id, std::string_view identity_id);
// Records the id, kept from the later of `now` and `message_time` (no later than the skew past
// `now`), and forgets those whose keep time ended before `now`.
std::expected<void, SqlError> record_handled_message(Connection& conn, std::string_view message_id,
                                                     std::string_view identity_id, double now,
                                                     double message_time = 0);
void record_handled_message(DbPool& pool, std::string_view message_id, std::string_view identity_id, double now,
                            double message_time = 0);

}  // namespace corvanta::db
