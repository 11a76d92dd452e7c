#pragma once
// "peers_updated": what the system knows about some peers changed. The caller reads the
// affected rows on the blocking pool first, then builds and emits the payload on its task.
//
//   auto rows = co_await db::run_db_task(blocking, std::move(read_rows));
//   if (rows) build_peers_payload(*state, *rows);

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvanta-db/peers/activity.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {

// The "lxst.telephony" destination hash of an identity hash given as 32 hex digits (either
// case), as lower-case hex; nothing for any other text.
std::optional<std::string> telephony_hash_for(std::string_view identity_hash);

// {"peers": [one record per row, in row order]}.
nlohmann::json peers_payload(std::span<const db::PeerRow> rows);

// Emits "peers_updated" with the payload of `rows`; nothing at all for no rows.
void build_peers_payload(RuntimeState& state, std::span<const db::PeerRow> rows);

}  // namespace corvanta::runtime
