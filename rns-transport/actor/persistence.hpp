#pragma once
// What the actor asks of the persistence and query services. For now these cannot serve:
// queries are refused and nothing is read from or written to disk.

#include <optional>

#include "base/bytes.hpp"
#include "rns-transport/actor/state.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::transport {

// Answers a query or control request.
RpcResponse handle_rpc(TransportState& state, const RpcRequest& request);

// Fills the tables from `storage_dir`; entries for unregistered interfaces are staged.
void load_persisted_state(TransportState& state);

// The raw announce cached under `packet_hash`, if any.
std::optional<base::Bytes> load_cached_announce(const TransportState& state, const Hash32& packet_hash);

// Caches an accepted announce on disk.
void write_cached_announce(TransportState& state, const Hash32& packet_hash, base::ByteSpan raw,
                           uint64_t interface_id);

// Merges the blackhole files of the configured sources into `blackhole_table`.
void load_python_blackhole_files(TransportState& state);

// Starts a background save of the routing tables; clears `routing_state_dirty`.
void schedule_routing_state_save(TransportState& state);

// The saves made when the owner turns the actor inactive.
void request_inactivity_saves(TransportState& state);

// The final save when the actor stops: routing state, then the packet hash list.
void save_hashlist(TransportState& state);

}  // namespace rns::transport
