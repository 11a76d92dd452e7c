#pragma once
// The "stats_update" document: interfaces, path table and link count as the dashboard shows
// them, also kept as the runtime state's statistics snapshot. The state task publishes it on
// every pass; the one-shot pass below fills it soon after a start.
//
//   auto paths = path_table_to_json(std::move(rows));
//   auto doc = build_stats_update_payload(interface_stats_to_json(&ifaces), paths, links, connected, false, now);

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/sync/shutdown.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/rpc.hpp"

namespace corvanta::runtime {

struct RuntimeState;

inline constexpr size_t kPathTableListLimit = 500;

struct PathTableJson {
  nlohmann::json records = nlohmann::json::array();
  nlohmann::json index = nlohmann::json::object();
  uint64_t total = 0;
  bool truncated = false;
};

// The path list (newest 500 when longer, else in the given order) and the index over every entry
// (a later entry for a destination wins).
PathTableJson path_table_to_json(std::vector<rns::transport::PathTableRpcEntry> entries);

// {"interfaces": [...]}, one 24-key object per entry; an empty list without entries.
nlohmann::json interface_stats_to_json(const std::vector<rns::transport::InterfaceStatRpcEntry>* entries);

// True when some listed interface is online and the instance is a shared instance or its client.
bool stats_connected(const nlohmann::json& interface_stats, rns::runtime::InstanceMode mode);

// `via_shared_instance`: this program reaches the network through another program's shared
// instance, so that its window can say so.
nlohmann::json build_stats_update_payload(nlohmann::json interface_stats, PathTableJson paths, int64_t link_count,
                                          bool connected, bool via_shared_instance, double timestamp);

// Whether the instance is a client of another program's shared instance.
bool via_shared_instance(const rns::runtime::ReticulumInstance& instance);

// The running instance, copied out of the `rns` slot; null without one.
std::shared_ptr<const rns::runtime::ReticulumInstance> running_instance(RuntimeState& state);

// One query through the shared instance when this node is its client, else the own actor.
asio::awaitable<std::optional<rns::transport::RpcResponse>> ask_transport(
    std::shared_ptr<RuntimeState> state, std::shared_ptr<const rns::runtime::ReticulumInstance> instance,
    rns::transport::RpcRequest request);

// The wall-clock time as the document carries it: 0 before the epoch.
double stats_timestamp(const RuntimeState& state);

// Asks the transport once and publishes the document; nothing without an instance.
asio::awaitable<void> emit_stats_update(std::shared_ptr<RuntimeState> state);

// Waits 200 ms and runs emit_stats_update once (not raced against shutdown: it is short).
asio::awaitable<void> run_initial_stats_pass(std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown);

}  // namespace corvanta::runtime
