#include "rns-transport/actor/deregistration.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "rns-transport/actor/announce_queues.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/memory_release.hpp"
#include "rns-transport/actor/path_answers.hpp"

namespace rns::transport {

namespace {

// A destination whose path out of a forgotten interface was live, and when it was last used.
struct LostPath {
  Hash16 destination{};
  double used_at = 0.0;
};

// Whether the forgotten interface's paths are worth asking for again: transport on, and room
// in the re-discovery queue's share for lost paths.
bool wants_lost_paths(const TransportState& state) {
  return state.transport_enabled && state.rediscovery_queue.size() < kMaxRediscoveryRequests / 2;
}

// An accepted connection that goes away takes its paths with it, and the ends of the traffic
// over them would ask this node in vain: the paths that carried traffic, a relayed link or an
// answer lately are asked for over the other interfaces at once, as for an interface that
// went down, most recently used first. A peer that connects, draws traffic and drops, again
// and again, gets at most half of the paced re-discovery queue and one request per
// destination per throttle period.
void rediscover_paths_in_use(TransportState& state, uint64_t interface_id, std::vector<LostPath> lost, double now) {
  const auto idle = [&](const LostPath& path) { return path.used_at < now - kPathInUseWindow; };
  if (std::any_of(lost.begin(), lost.end(), idle)) {
    std::unordered_map<Hash16, double*, base::ArrayHash> idle_paths;
    for (LostPath& path : lost) {
      if (idle(path)) idle_paths.emplace(path.destination, &path.used_at);
    }
    for (const auto& [link_id, link] : state.link_table) {
      if (link.outbound_interface != interface_id) continue;
      if (auto it = idle_paths.find(link.destination_hash); it != idle_paths.end()) {
        *it->second = std::max(*it->second, link.timestamp);
      }
    }
    std::erase_if(lost, [&](const LostPath& path) { return path.used_at <= 0.0 || idle(path); });
  }
  std::sort(lost.begin(), lost.end(), [](const LostPath& a, const LostPath& b) { return a.used_at > b.used_at; });
  std::unordered_set<Hash16, base::ArrayHash> queued;
  for (const RediscoveryRequest& request : state.rediscovery_queue) queued.insert(request.destination);
  for (const LostPath& path : lost) {
    if (!wants_lost_paths(state)) break;
    if (queued.contains(path.destination)) continue;
    auto asked = state.path_request_times.find(path.destination);
    if (asked != state.path_request_times.end() && now - asked->second < kLostPathRequestThrottle) continue;
    BASE_LOG(debug, kMaintenanceTarget, "path of a lost interface was in use -- queued re-discovery",
             {"dest", hex(path.destination)}, {"blocked_interface", interface_id});
    state.rediscovery_queue.push_back(RediscoveryRequest{interface_id, path.destination});
  }
}

}  // namespace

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

  // The shared-instance peer's loss empties the routing tables below, and the queue with them.
  const bool collect = !was_shared_peer && wants_lost_paths(state);
  const double now = collect ? now_timestamp(state) : 0.0;
  std::vector<LostPath> lost;
  const size_t dropped = state.path_table.erase_if([&](const auto& kv) {
    if (kv.second.interface_id != interface_id) return false;
    if (collect && kv.second.expires >= now) lost.push_back(LostPath{kv.first, kv.second.last_used});
    return true;
  });
  if (dropped > 0) {
    BASE_LOG(debug, kActorTarget, "dropped paths via deregistered interface", {"id", interface_id},
             {"dropped", dropped});
  }
  std::erase_if(state.suppressed_path_interfaces,
                [&](const auto& kv) { return kv.first.interface_id == interface_id; });
  std::erase_if(state.local_client_path_requests, [&](const auto& kv) { return kv.second == interface_id; });
  std::erase_if(state.discovery_requests,
                [&](const auto& kv) { return kv.second.interface_id == interface_id; });
  if (auto gone = state.interfaces.find(interface_id); gone != state.interfaces.end()) {
    drop_announce_queue(state, gone->second);
  }
  forget_path_answers_of(state, interface_id);
  state.interface_traffic.erase(interface_id);
  if (state.interfaces.erase(interface_id) > 0) note_departure(state, now_timestamp(state));
  if (!lost.empty()) rediscover_paths_in_use(state, interface_id, std::move(lost), now);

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
