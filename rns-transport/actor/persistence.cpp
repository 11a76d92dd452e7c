#include "rns-transport/actor/persistence.hpp"

namespace rns::transport {

RpcResponse handle_rpc(TransportState&, const RpcRequest& request) {
  return RpcError{"unsupported request: " + request.name};
}

void load_persisted_state(TransportState&) {}

std::optional<base::Bytes> load_cached_announce(const TransportState&, const Hash32&) { return std::nullopt; }

void write_cached_announce(TransportState&, const Hash32&, base::ByteSpan, uint64_t) {}

void load_python_blackhole_files(TransportState&) {}

void schedule_routing_state_save(TransportState& state) {
  // Nothing is written yet; the request still counts as made, so the trigger does not
  // fire on every pass.
  state.routing_state_dirty = false;
  state.last_routing_save_at = now_timestamp(state);
}

void request_inactivity_saves(TransportState& state) { schedule_routing_state_save(state); }

void save_hashlist(TransportState& state) { schedule_routing_state_save(state); }

}  // namespace rns::transport
