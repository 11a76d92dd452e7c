#pragma once
// The TCP hosts and ports the user connected to, shared by all local identities, so that a
// known server can be picked again.
//
//   auto stmt = conn.prepare("SELECT * FROM connection_history ORDER BY last_used DESC LIMIT ?1");
//   while (auto entry = connection_history_row(*stmt)) entries.push_back(std::move(*entry));

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"

namespace corvanta::db {

// Counts a use of host:port now, keeping the stored label unless `name` is non-empty.
// Failures are ignored.
void record_connection(DbPool& pool, std::string_view host, int64_t port, std::string_view name);

// The next readable row of a statement selecting every connection_history column, as an
// entry with the keys "host", "id", "last_used", "name", "port", "times_used"; nothing at the end.
std::optional<nlohmann::json> connection_history_row(Statement& stmt);

}  // namespace corvanta::db
