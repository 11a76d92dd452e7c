#include "rns-transport/actor/deregistration.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/memory_release.hpp"

namespace rns::transport {

void queue_deregistration(TransportState& state, uint64_t interface_id) {
  if (!deregistration_pending(state, interface_id)) state.pending_deregistrations.push_back(interface_id);
}

bool deregistration_pending(const TransportState& state, uint64_t interface_id) {
  return std::find(state.pending_deregistrations.begin(), state.pending_deregistrations.end(), interface_id) !=
         state.pending_deregistrations.end();
}

void apply_pending_deregistrations(TransportState& state) {
  if (state.pending_deregistrations.empty()) return;  // the usual case, once per command
  // Forgetting queues nothing; the list is taken first all the same.
  const std::vector<uint64_t> pending = std::exchange(state.pending_deregistrations, {});
  for (uint64_t interface_id : pending) forget_interface(state, interface_id);
}

void forget_interface(TransportState& state, uint64_t interface_id) {
  bool was_shared_peer = false;
  if (auto it = state.interfaces.find(interface_id); it != state.interfaces.end()) {
    was_shared_peer = it->second.role == InterfaceRole::SharedInstancePeer;
    if (it->second.online) it->second.online->store(false);
  }

  std::vector<Hash32> voided;
  for (const auto& [tunnel_id, tunnel] : state.tunnel_table) {
    if (tunnel.interface_id == interface_id) voided.push_back(tunnel_id);
  }
  std::vector<Hash16> reannounce;
  for (const auto& tunnel_id : voided) {
    TunnelEntry& tunnel = state.tunnel_table.at(tunnel_id);
    for (const auto& [destination, path] : tunnel.paths) {
      reannounce.push_back(destination);
      state.path_states.erase(destination);
      state.path_table.erase(destination);
      state.routing_state_dirty = true;
    }
    tunnel.interface_id = 0;
    BASE_LOG(debug, kMaintenanceTarget, "voided tunnel interface", {"tunnel_id", hex(tunnel_id)});
  }
  for (const auto& destination : reannounce) {
    if (!state.local_destinations.contains(destination)) continue;
    auto channel = state.destination_channels.find(destination);
    if (channel == state.destination_channels.end()) continue;
    if (auto err = send_destination_event(state, channel->second, AnnounceRequested{})) {
      BASE_LOG(warn, kMaintenanceTarget, "failed to send re-announce after tunnel void (channel full)",
               {"dest", hex(destination)}, {"drops", state.dropped_events}, {"err", err->message()});
    }
  }

  const size_t dropped =
      state.path_table.erase_if([&](const auto& kv) { return kv.second.interface_id == interface_id; });
  if (dropped > 0) {
    BASE_LOG(debug, kActorTarget, "dropped paths via deregistered interface", {"id", interface_id},
             {"dropped", dropped});
  }
  std::erase_if(state.suppressed_path_interfaces,
                [&](const auto& kv) { return kv.first.interface_id == interface_id; });
  std::erase_if(state.local_client_path_requests, [&](const auto& kv) { return kv.second == interface_id; });
  std::erase_if(state.discovery_requests,
                [&](const auto& kv) { return kv.second.interface_id == interface_id; });
  state.interface_traffic.erase(interface_id);
  if (state.interfaces.erase(interface_id) > 0) note_departure(state, now_timestamp(state));

  if (was_shared_peer) {
    BASE_LOG(warn, kActorTarget, "shared instance peer interface deregistered — clearing shared routing state",
             {"interface_id", interface_id});
    state.connected_to_shared_instance = false;
    state.shared_instance_client = true;
    reset_shared_routing_state(state);
  }
}

void reset_shared_routing_state(TransportState& state) {
  state.path_table.clear();
  state.path_states.clear();
  state.displaced_paths.clear();
  state.displaced_path_interfaces.clear();
  state.link_table.clear();
  state.announce_table.clear();
  state.held_announces.clear();
  state.reverse_table.clear();
  state.tunnel_table.clear();
  state.staged_path_entries.clear();
  state.staged_tunnel_entries.clear();
  state.path_request_times.clear();
  state.packet_signal_cache.readings.clear();
  state.packet_signal_cache.order.clear();
  state.discovery_requests.clear();
  state.local_client_path_requests.clear();
  state.rediscovery_queue.clear();
  state.last_rediscovery_sent_at = 0.0;
  state.routing_state_dirty = true;
}

}  // namespace rns::transport
