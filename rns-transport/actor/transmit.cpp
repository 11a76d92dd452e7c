/*
 * Moves packets onto interface transmit queues and decides which interfaces may carry an announce.
 * Both forms of send_to_interface end in transmit, which looks up the interface, drops what may
 * not leave, applies the access code and tries the queue once. Broadcasting calls
 * send_to_interface for each eligible interface and rewrites the hop count where the local-hops
 * rule asks for it. A dead interface is only queued for deregistration, so it stays registered
 * while a broadcast is still iterating over the registry.
 */
#include "rns-transport/actor/transmit.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "rns-transport/actor/deregistration.hpp"
#include "rns-transport/ifac.hpp"
#include "rns-transport/actor/log_targets.hpp"

namespace rns::transport {

namespace {

// v & (v - 1) clears the lowest set bit: 16 & 15 is 0, while 12 & 11 is 8. Zero has no bit to
// clear and is ruled out first.
bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// An unregistered id has no role, so the answer is false whichever role is asked about.
bool role_is(const TransportState& state, uint64_t interface_id, InterfaceRole role) {
  auto it = state.interfaces.find(interface_id);
  return it != state.interfaces.end() && it->second.role == role;
}

// `owned` is `raw` in a buffer the caller hands over for the queue to keep, when it has one.
void transmit(TransportState& state, uint64_t interface_id, base::ByteSpan raw, base::Bytes* owned) {
  auto it = state.interfaces.find(interface_id);
  if (it == state.interfaces.end()) return;
  if (deregistration_pending(state, interface_id)) return;  // found closed or offline earlier
  InterfaceHandle& iface = it->second;
  // The online flag counts for local clients only, and a handle without a flag is taken as online.
  if (iface.role == InterfaceRole::LocalClient && iface.online && !iface.online->load()) {
    BASE_LOG(info, kActorTarget, "interface marked offline; auto-deregistering", {"interface_id", interface_id},
             {"interface_name", iface.name});
    queue_deregistration(state, interface_id);
    return;
  }
  if (!iface.outbound) return;

  base::Bytes frame;
  if (iface.ifac_key) {
    // Masking reads `raw` and produces a new buffer, so a frame the caller handed over is not
    // reused on this branch.
    auto masked = apply_ifac(*iface.ifac_key, iface.ifac_size, raw);
    if (!masked) {
      // Only a packet too long to mask gets here (a peer may send one for forwarding).
      BASE_LOG(warn, kActorTarget, "PACKET DROPPED: access code could not be applied",
               {"interface_id", interface_id}, {"interface_name", iface.name}, {"raw_len", raw.size()},
               {"error", masked.error().message()});
      return;
    }
    frame = base::Bytes(std::move(*masked));
  } else {
    // When `owned` is given, `raw` views the same bytes, so `raw` must not be read after this
    // move.
    frame = owned ? std::move(*owned) : base::Bytes(raw);
  }

  auto sent = iface.tx_queue.try_send(std::move(frame));
  if (sent) return;
  // A closed queue can never accept again and ends the interface; a full one only costs this
  // packet, and the interface stays registered.
  if (sent.error().is_closed()) {
    BASE_LOG(info, kActorTarget, "interface TX channel closed (downstream task exited); auto-deregistering",
             {"interface_id", interface_id}, {"interface_name", iface.name});
    queue_deregistration(state, interface_id);
    return;
  }
  // fetch_add returns the count before this drop, so adding 1 gives this drop its own number,
  // starting at 1.
  const uint64_t drops = iface.tx_drops->fetch_add(1) + 1;
  // Keeps a long jam from flooding the log: 1000 drops write 14 lines, for drops 1 to 8 and then
  // 16, 32, 64, 128, 256 and 512.
  if (drops <= 8 || is_power_of_two(drops)) {
    const size_t queue_max = iface.tx_queue.capacity();
    // Clamped so that the unsigned subtraction below cannot wrap if the length read exceeds the
    // capacity.
    const size_t queued = std::min(iface.tx_queue.len(), queue_max);
    BASE_LOG(error, kActorTarget, "PACKET DROPPED: interface TX channel full", {"interface_id", interface_id},
             {"interface_name", iface.name}, {"queue_remaining", queue_max - queued},
             {"queue_max", queue_max}, {"tx_drops", drops});
  }
}

}  // namespace

// ---- Transmit ----

void send_to_interface(TransportState& state, uint64_t interface_id, base::Bytes frame) {
  transmit(state, interface_id, frame, &frame);
}

void send_to_interface(TransportState& state, uint64_t interface_id, base::ByteSpan raw) {
  transmit(state, interface_id, raw, nullptr);
}

void broadcast_on_interfaces(TransportState& state, const base::Bytes& raw, std::optional<uint64_t> excluded) {
  std::optional<wire::ParsedHeader> parsed;
  // The header matters only for the rewrite, so it is not parsed when the delta is zero. A packet
  // whose header does not parse goes out unchanged.
  if (state.local_hops_delta != 0) {
    if (auto p = wire::parse_packet_header(raw)) parsed = *p;
  }
  for (const auto& [id, iface] : state.interfaces) {
    if (!iface.outbound || excluded == id) continue;
    if (parsed &&
        local_hops_rewrite_applies(state, parsed->header.destination_type, parsed->header.hops, id)) {
      // The rewrite needs its own copy, because the buffer of `raw` is shared with the queues of
      // interfaces that take it unchanged. Byte 1 is the hop count.
      base::ByteVec copy(raw.begin(), raw.end());
      copy[1] = state.local_hops_delta;
      send_to_interface(state, id, base::Bytes(std::move(copy)));
    } else {
      send_to_interface(state, id, raw);
    }
  }
}

void broadcast_on_interfaces(TransportState& state, base::ByteSpan raw, std::optional<uint64_t> excluded) {
  broadcast_on_interfaces(state, base::Bytes(raw), excluded);
}

bool local_hops_rewrite_applies(const TransportState& state, wire::DestinationType destination_type,
                                uint8_t hops, uint64_t interface_id) {
  // Only a packet still at zero hops counts as originated here; a forwarded one keeps its count.
  if (state.local_hops_delta == 0 || hops != 0) return false;
  if (destination_type == wire::DestinationType::GROUP || destination_type == wire::DestinationType::PLAIN)
    return false;
  if (state.connected_to_shared_instance) return false;
  return !role_is(state, interface_id, InterfaceRole::LocalClient) &&
         !role_is(state, interface_id, InterfaceRole::SharedInstancePeer);
}

base::ByteVec rewrite_local_hops(const TransportState& state, base::ByteSpan raw,
                                 const wire::ParsedHeader& parsed, bool wrap) {
  // Wrapping replaces the whole header and keeps what follows the parsed one. Without a transport
  // identity even a wrap request falls through to the plain hop rewrite.
  if (wrap && state.transport_identity_hash) {
    wire::PacketHeader header = parsed.header;
    header.header_type = wire::HeaderType::Header2;
    header.transport_type = wire::TransportType::TRANSPORT;
    header.transport_id = *state.transport_identity_hash;
    header.hops = state.local_hops_delta;
    base::ByteVec out = wire::pack_packet_header(header);
    base::append(out, raw.subspan(parsed.header_len));
    return out;
  }
  base::ByteVec out(raw.begin(), raw.end());
  // A buffer of fewer than two bytes has no hop count and comes back unchanged.
  if (out.size() > 1) out[1] = state.local_hops_delta;
  return out;
}

// ---- Announce broadcast rule ----

namespace {

// Whether an announce learnt through an interface of mode `next_hop` (none: not registered)
// may leave on an interface of mode `candidate`.
bool mode_allows(InterfaceMode candidate, std::optional<InterfaceMode> next_hop) {
  // Roaming, Boundary and Internal candidates need a known next-hop mode, so an empty `next_hop`
  // refuses them, while the first three modes accept it.
  switch (candidate) {
    case InterfaceMode::Full:
    case InterfaceMode::PointToPoint:
    case InterfaceMode::Gateway:
      return true;
    case InterfaceMode::AccessPoint:
      return false;
    case InterfaceMode::Roaming:
      return next_hop && *next_hop != InterfaceMode::Roaming && *next_hop != InterfaceMode::Boundary;
    case InterfaceMode::Boundary:
      return next_hop && *next_hop != InterfaceMode::Roaming;
    case InterfaceMode::Internal:
      return next_hop && *next_hop != InterfaceMode::Boundary;
  }
  return false;
}

}  // namespace

bool may_broadcast_announce(const TransportState& state, uint64_t candidate, const Hash16& destination,
                            std::optional<uint64_t> source) {
  auto it = state.interfaces.find(candidate);
  if (it == state.interfaces.end()) return false;
  const InterfaceHandle& iface = it->second;
  if (!iface.outbound) return false;
  // Without a source the comparison is false, so this check never blocks such an announce.
  if (source == candidate && !iface.rebroadcast_to_source) return false;
  // Answered before the path lookup, because a destination on this node needs no path; only access
  // points are closed to it.
  if (state.local_destinations.contains(destination)) return iface.mode != InterfaceMode::AccessPoint;

  const PathEntry* path = lookup_live_path(state, destination);
  if (!path) {
    BASE_LOG(trace, kActorTarget, "blocking announce broadcast: next hop interface doesn't exist",
             {"dest", hex(destination)}, {"interface", candidate});
    return false;
  }
  std::optional<InterfaceMode> next_hop_mode;
  // If the path's interface has gone the mode stays empty, and mode_allows decides on that.
  if (auto hop = state.interfaces.find(path->interface_id); hop != state.interfaces.end()) {
    next_hop_mode = hop->second.mode;
  }
  // This per-interface switch comes before the mode rule, so it can block even a Full candidate.
  if (next_hop_mode == InterfaceMode::Internal && !iface.announces_from_internal) {
    BASE_LOG(trace, kActorTarget, "blocking announce broadcast: internal-mode next hop interface",
             {"dest", hex(destination)}, {"interface", candidate});
    return false;
  }
  return mode_allows(iface.mode, next_hop_mode);
}

}  // namespace rns::transport
