#pragma once
// The names the interface, notifications and log lines show for a peer.
//
//   const std::string name = co_await resolve_display_name_async(state, peer_hex, identity_id);

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {

// A hash shortened for display: its first 6 and last 6 bytes joined by ".."; texts shorter
// than 13 bytes stay as they are.
std::string short_hash(std::string_view hash);

// The first non-blank of: the contact's own name (as stored), the peer's announced name
// (trimmed), the short hash. Failed queries count as nothing found. Queries on the calling
// thread: for blocking callers.
std::string resolve_display_name(db::DbPool& pool, std::string_view dest_hash, std::string_view identity_id);
// The same for asynchronous callers, with the queries on the blocking pool.
asio::awaitable<std::string> resolve_display_name_async(std::shared_ptr<RuntimeState> state, std::string dest_hash,
                                                        std::string identity_id);

}  // namespace corvanta::runtime
