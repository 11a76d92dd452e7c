#pragma once
// Repairs run each time the messenger starts an identity, before anything stores or updates
// messages: rows written before data was kept per identity are given to it, and its sends that
// were in progress when the messenger stopped are marked failed, but for those kept to be sent again.

#include <string>
#include <string_view>
#include <vector>

#include "corvanta-db/connection/pool.hpp"

namespace corvanta::db {

// Gives the contacts and messages with an empty identity_id to `identity_hash`.
void adopt_orphan_rows(DbPool& pool, std::string_view identity_hash);

// Marks every outbound message of `identity_hash` that is not in a terminal state as failed,
// except those of `resumable` (messages kept to be sent again) that are still under way; returns
// the ids it left under way.
std::vector<std::string> fail_stale_outbound_messages(DbPool& pool, std::string_view identity_hash,
                                                      const std::vector<std::string>& resumable = {});

}  // namespace corvanta::db
