/*
 * Answers one RPC request against the transport state: handle_rpc reads the clock once and
 * std::visit selects the answer_rpc overload for the request's type. Queries build their reply
 * from the state's tables, while commands change the state in place and report a count, a flag or
 * Ok. Questions about the next hop share helpers, so the name, bitrate and id of an interface rest
 * on the same choice. Several commands mark the routing state as dirty, and the two that empty
 * whole tables use request_routing_state_save to bring the next save forward.
 */
#include "rns-transport/actor/rpc/rpc.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "rns-transport/actor/announce_queues.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/persistence/persistence.hpp"
#include "rns-transport/actor/rpc/blackholes.hpp"
#include "rns-transport/actor/rpc/handlers.hpp"

namespace rns::transport {

namespace {

constexpr const char* kRpcTarget = "rns_transport::actor::rpc";
constexpr double kRpcFirstHopBaseTimeout = 6.0;  // seconds
// Counts a proof as 500 bytes, or 4000 bits, so an interface at 1000 bit/s adds 4 seconds.
constexpr double kRpcLinkProofBits = 500.0 * 8.0;

response::IntResult rpc_size(size_t n) { return {static_cast<int64_t>(n)}; }

// The interface a packet to `dest` leaves on: the live path's, else a shared server's for
// our own destinations.
std::optional<uint64_t> rpc_next_hop_interface(const TransportState& state, const Hash16& dest, double now) {
  // A live path wins even if the destination is also local. Its interface id is returned without a
  // lookup in state.interfaces; a caller that needs the interface itself goes through
  // rpc_next_hop_handle.
  if (const PathEntry* path = lookup_live_path(state, dest, now)) return path->interface_id;
  if (!state.local_destinations.contains(dest)) return std::nullopt;
  for (const auto& [id, iface] : state.interfaces) {
    if (iface.role == InterfaceRole::SharedServer) return id;
  }
  return std::nullopt;
}

// Null covers two cases: no interface was chosen, or the chosen id is not in state.interfaces. The
// pointer refers into that map, so use it before anything changes the map.
const InterfaceHandle* rpc_next_hop_handle(const TransportState& state, const Hash16& dest, double now) {
  const auto id = rpc_next_hop_interface(state, dest, now);
  if (!id) return nullptr;
  auto it = state.interfaces.find(*id);
  return it == state.interfaces.end() ? nullptr : &it->second;
}

// Seconds to send a link proof at the interface's bitrate; a bitrate of 0 adds nothing.
double rpc_link_proof_time(const InterfaceHandle& iface) {
  if (iface.bitrate == 0) return 0.0;
  return kRpcLinkProofBits / static_cast<double>(iface.bitrate);
}

// The reply is empty both when the packet is not in the cache and when it is there without this
// reading, so a caller cannot tell the two apart. A present float is widened to double for the
// reply.
template <typename Reading>
RpcResponse rpc_signal(const TransportState& state, const Hash32& packet_hash, Reading reading) {
  auto it = state.packet_signal_cache.readings.find(packet_hash);
  if (it == state.packet_signal_cache.readings.end()) return response::FloatResult{};
  const std::optional<float> value = reading(it->second);
  return response::FloatResult{value ? std::optional<double>(*value) : std::nullopt};
}

// Sets `retained` or `last_used` of a cached announce; whether it exists.
template <typename Change>
RpcResponse rpc_change_known(TransportState& state, const Hash16& dest, Change change) {
  // An unknown destination gives false and leaves the state clean; no entry is created for it. The
  // dirty flag is set even if the change wrote the value already there.
  auto it = state.known_destinations.find(dest);
  if (it == state.known_destinations.end()) return response::BoolResult{false};
  change(it->second);
  state.routing_state_dirty = true;
  return response::BoolResult{true};
}

// Only an unknown id is an error. An interface that has no online flag is left as it is and still
// gets Ok.
RpcResponse rpc_set_online(TransportState& state, uint64_t id, bool online) {
  auto it = state.interfaces.find(id);
  if (it == state.interfaces.end()) return response::Error{"interface " + std::to_string(id) + " not found"};
  if (it->second.online) it->second.online->store(online);
  BASE_LOG(debug, kRpcTarget, online ? "interface resumed via RPC" : "interface halted via RPC", {"id", id});
  return response::Ok{};
}

// These overloads share one shape, and the request type alone tells them apart. A type added to
// the request variant needs its own overload before handle_rpc, or the visit there does not
// compile. Handlers with no use for the time leave that parameter unnamed.
RpcResponse answer_rpc(TransportState& state, request::GetPathTable&, double now) {
  return response::PathTable{list_path_table(state, now)};
}

RpcResponse answer_rpc(TransportState& state, request::GetInterfaceStats&, double now) {
  return response::InterfaceStats{list_interface_stats(state, now)};
}

RpcResponse answer_rpc(TransportState& state, request::GetRateTable&, double) {
  std::vector<RateTableRpcEntry> rows;
  rows.reserve(state.rate_table.size());
  for (const auto& [dest, entry] : state.rate_table) {
    // Each row gets its own copy of the timestamps, so the reply does not depend on later changes
    // to the rate table.
    const auto times = entry.timestamps.values();
    rows.push_back({dest, entry.rate, entry.last, entry.rate_violations, entry.blocked_until,
                    std::vector<double>(times.begin(), times.end())});
  }
  return response::RateTable{std::move(rows)};
}

RpcResponse answer_rpc(TransportState& state, request::GetLinkCount&, double) {
  return rpc_size(state.link_table.size());
}

RpcResponse answer_rpc(TransportState& state, request::GetRecentAnnounces&, double) {
  std::vector<AnnounceRpcEntry> rows;
  rows.reserve(state.known_destinations.size());
  for (const auto& [dest, e] : state.known_destinations) {
    rows.push_back({dest, e.hops, e.app_data, e.timestamp, e.public_key, e.ratchet, e.name_hash,
                    e.is_path_response, e.retained});
  }
  // Zero or one row is already in order, so the sort is skipped.
  if (rows.size() >= 2) sort_recent_announces(rows);
  return response::Announces{std::move(rows)};
}

// A live path without a next hop does not end the search: a local destination is then answered
// with this node's transport identity. The result stays empty if neither applies.
RpcResponse answer_rpc(TransportState& state, request::GetNextHop& r, double now) {
  const PathEntry* path = lookup_live_path(state, r.dest, now);
  if (path && path->next_hop) return response::HashResult{path->next_hop};
  if (state.local_destinations.contains(r.dest)) return response::HashResult{state.transport_identity_hash};
  return response::HashResult{};
}

RpcResponse answer_rpc(TransportState& state, request::GetNextHopIfName& r, double now) {
  const InterfaceHandle* iface = rpc_next_hop_handle(state, r.dest, now);
  return response::StringResult{iface ? std::optional(iface->name) : std::nullopt};
}

// An empty result means no interface was found, while 0.0 means one was found whose bitrate is 0.
RpcResponse answer_rpc(TransportState& state, request::GetNextHopBitrate& r, double now) {
  const InterfaceHandle* iface = rpc_next_hop_handle(state, r.dest, now);
  return response::FloatResult{iface ? std::optional(static_cast<double>(iface->bitrate)) : std::nullopt};
}

// The integer reply has no empty form, so -1 stands for no interface. Unlike the name and bitrate
// queries, this one also reports the id of a path whose interface is not in the table.
RpcResponse answer_rpc(TransportState& state, request::GetNextHopInterfaceId& r, double now) {
  const auto id = rpc_next_hop_interface(state, r.dest, now);
  return response::IntResult{id ? static_cast<int64_t>(*id) : -1};
}

RpcResponse answer_rpc(TransportState& state, request::GetPacketRssi& r, double) {
  return rpc_signal(state, r.packet_hash, [](const SignalReadings& s) { return s.rssi; });
}

RpcResponse answer_rpc(TransportState& state, request::GetPacketSnr& r, double) {
  return rpc_signal(state, r.packet_hash, [](const SignalReadings& s) { return s.snr; });
}

RpcResponse answer_rpc(TransportState& state, request::GetPacketQ& r, double) {
  return rpc_signal(state, r.packet_hash, [](const SignalReadings& s) { return s.q; });
}

// Without a live path, or when its interface is unknown, the answer is the base of 6 seconds. At
// 1000 bit/s it is 6 + 4 = 10. The fallback to a shared server is not used here, so a local
// destination without a path gets the base as well.
RpcResponse answer_rpc(TransportState& state, request::FirstHopTimeout& r, double now) {
  double timeout = kRpcFirstHopBaseTimeout;
  if (const PathEntry* path = lookup_live_path(state, r.dest, now)) {
    if (auto it = state.interfaces.find(path->interface_id); it != state.interfaces.end()) {
      timeout += rpc_link_proof_time(it->second);
    }
  }
  return response::FloatResult{timeout};
}

// Gives only the extra time, without the base. An unknown interface counts like one with a bitrate
// of 0 and adds nothing.
RpcResponse answer_rpc(TransportState& state, request::ExtraLinkProofTimeout& r, double) {
  auto it = state.interfaces.find(r.interface_id);
  return response::FloatResult{it == state.interfaces.end() ? 0.0 : rpc_link_proof_time(it->second)};
}

RpcResponse answer_rpc(TransportState& state, request::DropPath& r, double) {
  // The entry is expired first and then left to retain_unexpired, so the two steps must keep this
  // order. A destination without a path still gets Ok, and the dirty flag is set either way.
  if (auto it = state.path_table.find(r.dest); it != state.path_table.end()) {
    it->second.expires = 0.0;
    retain_unexpired(state);
  }
  state.routing_state_dirty = true;
  return response::Ok{};
}

RpcResponse answer_rpc(TransportState& state, request::SuppressPathInterface& r, double now) {
  return response::BoolResult{suppress_path_interface(state, r.dest, r.interface_id, r.duration, now)};
}

RpcResponse answer_rpc(TransportState& state, request::SuppressCurrentPathInterface& r, double now) {
  const PathEntry* path = lookup_live_path(state, r.dest, now);
  // False has several causes: no live path, no other outbound interface, or a refusal by
  // suppress_path_interface itself. With a path on interface 1, an interface 2 that is not
  // outbound does not count as an alternative.
  if (!path) return response::BoolResult{false};
  // Suppressing the only interface that can carry a path would not steer the next path
  // elsewhere: it would ignore every answer to the path request that follows it.
  const bool another_interface = std::ranges::any_of(
      state.interfaces, [&](const auto& kv) { return kv.first != path->interface_id && kv.second.outbound; });
  if (!another_interface) {
    BASE_LOG(debug, kRpcTarget, "not suppressing the only path interface", {"dest", hex(r.dest)},
             {"interface_id", path->interface_id});
    return response::BoolResult{false};
  }
  return response::BoolResult{suppress_path_interface(state, r.dest, path->interface_id, r.duration, now)};
}

RpcResponse answer_rpc(TransportState& state, request::DropAnnounceQueues&, double) {
  // Taken by reference because dropping a queue works on the interface held in the state, not on a
  // copy.
  for (auto& [id, iface] : state.interfaces) drop_announce_queue(state, iface);
  return response::Ok{};
}

RpcResponse answer_rpc(TransportState& state, request::HaltInterface& r, double) {
  return rpc_set_online(state, r.id, false);
}

RpcResponse answer_rpc(TransportState& state, request::ResumeInterface& r, double) {
  return rpc_set_online(state, r.id, true);
}

RpcResponse answer_rpc(TransportState& state, request::DropAllVia& r, double) {
  // A path without a next hop never equals the requested hash, so it stays. Expiry is not looked
  // at, so the count can include paths that have ended but are still in the table.
  const size_t dropped = state.path_table.erase_if([&](const auto& kv) { return kv.second.next_hop == r.next_hop; });
  BASE_LOG(debug, kRpcTarget, "dropped paths via next hop", {"next_hop", hex(r.next_hop)}, {"dropped", dropped});
  return rpc_size(dropped);
}

RpcResponse answer_rpc(TransportState& state, request::DropPathTable&, double) {
  // The count has to be taken before the clear, which would leave 0 to report. The tables emptied
  // with the paths hold path states, staged entries, pending rediscovery and request records,
  // which would otherwise outlast the paths they belong to.
  const size_t paths = state.path_table.size();
  state.path_table.clear();
  state.path_states.clear();
  state.staged_path_entries.clear();
  state.rediscovery_queue.clear();
  state.path_request_times.clear();
  state.discovery_requests.clear();
  request_routing_state_save(state);
  return rpc_size(paths);
}

RpcResponse answer_rpc(TransportState& state, request::DropRecentAnnounces&, double) {
  // Counted before the clear for the reply. Entries marked as retained go too, since the whole map
  // is emptied.
  const size_t announces = state.known_destinations.size();
  state.known_destinations.clear();
  request_routing_state_save(state);
  return rpc_size(announces);
}

RpcResponse answer_rpc(TransportState& state, request::RemoteStatus& r, double) {
  return response::Data{remote_status_payload(state, r.include_link_count)};
}

RpcResponse answer_rpc(TransportState& state, request::RemotePath& r, double) {
  return response::Data{remote_path_payload(state, r.destination, r.max_hops)};
}

RpcResponse answer_rpc(TransportState& state, request::SetPathState& r, double now) {
  // A state is stored only for a destination with a live path, so a request cannot create one for
  // an unknown destination. An earlier state is overwritten.
  if (!lookup_live_path(state, r.dest, now)) return response::BoolResult{false};
  state.path_states.insert_or_assign(r.dest, static_cast<uint8_t>(r.state));
  return response::BoolResult{true};
}

// Path states are kept as plain bytes, so the value is checked before the cast: anything above
// Responsive reads as Unknown, just like a missing entry. Whether the path is still live is not
// checked here.
PathState rpc_path_state(const TransportState& state, const Hash16& dest) {
  auto it = state.path_states.find(dest);
  if (it == state.path_states.end() || it->second > static_cast<uint8_t>(PathState::Responsive)) {
    return PathState::Unknown;
  }
  return static_cast<PathState>(it->second);
}

RpcResponse answer_rpc(TransportState& state, request::GetPathState& r, double) {
  return response::PathStateResult{rpc_path_state(state, r.dest)};
}

RpcResponse answer_rpc(TransportState& state, request::PathIsUnresponsive& r, double) {
  // An unknown state gives false, so false does not mean that the path is known to respond.
  return response::BoolResult{rpc_path_state(state, r.dest) == PathState::Unresponsive};
}

RpcResponse answer_rpc(TransportState& state, request::RetainDestination& r, double) {
  return rpc_change_known(state, r.dest, [](KnownDestination& e) { e.retained = true; });
}

RpcResponse answer_rpc(TransportState& state, request::UseDestination& r, double now) {
  // The time is captured by value and is the one handle_rpc read for this request.
  return rpc_change_known(state, r.dest, [now](KnownDestination& e) { e.last_used = now; });
}

RpcResponse answer_rpc(TransportState& state, request::UnretainDestination& r, double) {
  return rpc_change_known(state, r.dest, [](KnownDestination& e) { e.retained = false; });
}

// Empty data means either that the destination is unknown or that it is known without a public
// key. A stored key is copied into the reply.
RpcResponse answer_rpc(TransportState& state, request::RecallPublicKey& r, double) {
  auto known = state.known_destinations.find(r.dest);
  if (known == state.known_destinations.end() || !known->second.public_key) return response::Data{};
  return response::Data{base::ByteVec(known->second.public_key->begin(), known->second.public_key->end())};
}

// Reports how many destinations remain after the sweep, not how many were removed, unlike the drop
// commands above.
RpcResponse answer_rpc(TransportState& state, request::CleanKnownDestinations&, double now) {
  sweep_known_destinations(state, now);
  return rpc_size(state.known_destinations.size());
}

}  // namespace

// The request is taken by value, so handlers get a mutable reference to this call's own copy. One
// clock reading serves the whole request, which keeps rows and checks within a reply at the same
// moment.
RpcResponse handle_rpc(TransportState& state, RpcRequest request) {
  const double now = now_timestamp(state);
  return std::visit([&](auto& r) { return answer_rpc(state, r, now); }, request);
}

// Sets both fields: the flag says there is something to save, and the time removes the wait.
// Handlers that set only the flag, such as DropPath, do not bring the save forward. With minus
// infinity as the last save, the elapsed time is infinite and exceeds any finite period.
void request_routing_state_save(TransportState& state) {
  state.routing_state_dirty = true;
  // Makes the save period look elapsed, so the next pass's trigger saves without waiting.
  state.last_routing_save_at = -std::numeric_limits<double>::infinity();
}

}  // namespace rns::transport
