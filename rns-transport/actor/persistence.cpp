/*
 * Gates the save jobs for the routing tables and the packet hash list, and prunes paths by age.
 * Each kind of save has its own in-flight flag, which the scheduling function raises and the job,
 * sharing it by pointer, lowers when it ends. A routing save held back by that flag leaves the
 * dirty mark set.
 */
#include "rns-transport/actor/persistence.hpp"

#include <utility>

#include "base/log.hpp"

namespace rns::transport {

namespace {

constexpr const char* kTarget = "rns_transport::actor::persistence";

// Skipped saves end here too: with nowhere to write, the dirty flag would otherwise stay set.
void mark_routing_state_saved(TransportState& state) {
  state.routing_state_dirty = false;
  state.last_routing_save_at = now_timestamp(state);
}

}  // namespace

RpcResponse handle_rpc(TransportState&, const RpcRequest& request) {
  return RpcError{"unsupported request: " + request.name};
}

void load_persisted_state(TransportState&) {}

std::optional<base::Bytes> load_cached_announce(const TransportState&, const Hash32&) { return std::nullopt; }

void write_cached_announce(TransportState&, const Hash32&, base::ByteSpan, uint64_t) {}

void load_python_blackhole_files(TransportState&) {}

void schedule_routing_state_save(TransportState& state) {
  if (state.shared_instance_client) {
    BASE_LOG(trace, kTarget, "skipping routing-state save in shared-instance client mode");
    mark_routing_state_saved(state);
    return;
  }
  if (!state.storage_dir) {
    mark_routing_state_saved(state);
    return;
  }
  if (state.routing_save_in_flight->load()) {
    BASE_LOG(trace, kTarget, "routing-state save already in flight; retry next interval");
    return;
  }
  // Raised before the job starts, because the job lowers it; raised afterwards it would stay true
  // and block later saves.
  state.routing_save_in_flight->store(true);
  save_routing_state_blocking(RoutingStateSaveJob{*state.storage_dir, state.routing_save_in_flight});
  mark_routing_state_saved(state);
}

void save_routing_state_blocking(RoutingStateSaveJob job) { job.guard->store(false); }

void clean_cached_announces(CacheSweepJob job) { job.guard->store(false); }

void retain_unexpired(TransportState& state) {
  const double now = now_timestamp(state);
  // The test is strict: with now at 100, a path expiring at 99.9 goes and one at 100 stays. This
  // runs first because the next step looks up what is left in path_table.
  std::erase_if(state.path_table, [&](const auto& kv) { return kv.second.expires < now; });
  std::erase_if(state.path_states, [&](const auto& kv) { return !state.path_table.contains(kv.first); });
}

void request_inactivity_saves(TransportState& state) {
  schedule_routing_state_save(state);
  // The early returns inside the call above do not end this function, and storage_dir is
  // dereferenced below.
  if (state.shared_instance_client || !state.storage_dir) return;
  if (state.hashlist_save_in_flight->load()) {
    BASE_LOG(trace, kTarget, "hashlist save already in flight; skipping");
    return;
  }
  state.hashlist_save_in_flight->store(true);
  const PacketHashlist& hashes = state.packet_hashlist;
  save_hashlist_blocking(HashlistSaveJob{*state.storage_dir, hashes.current, hashes.previous, hashes.max_entries,
                                         state.hashlist_save_in_flight});
}

void save_hashlist_blocking(HashlistSaveJob job) { job.guard->store(false); }

void save_hashlist(TransportState& state) { schedule_routing_state_save(state); }

}  // namespace rns::transport
