#pragma once
// The transport's blackhole table as the interface shows it, and the event that refreshes it.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>

#include "rns-transport/rpc.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

// One entry {"created", "expires_in", "hash", "reason", "verified"} at wall-clock `now`.
nlohmann::json blackhole_entry_json(const rns::transport::BlackholeRpcEntry& entry, double now);

// The table in the transport's order; empty without an answer of the right kind.
asio::awaitable<nlohmann::json> collect_blackholes(std::shared_ptr<runtime::RuntimeState> state);

// "blackhole_update" with {"entries": the table}, also when it is empty.
asio::awaitable<void> emit_blackhole_update(std::shared_ptr<runtime::RuntimeState> state);

}  // namespace corvanta::commands
