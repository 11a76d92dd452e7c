#include "rns-transport/actor/data.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "rns-identity/destination.hpp"
#include "rns-transport/actor/cache.hpp"
#include "rns-transport/actor/links.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/outbound.hpp"
#include "rns-transport/actor/path_requests.hpp"
#include "rns-transport/actor/transmit.hpp"
#include "rns-transport/actor/tunnels.hpp"

namespace rns::transport {

namespace {

using wire::HeaderType;
using wire::TransportType;

// PLAIN broadcasts cross between the local clients of a shared instance and the network.
void relay_plain_broadcast(TransportState& state, const ReceivedPacket& packet) {
  if (is_local_client(state, packet.interface_id)) {
    broadcast_on_interfaces(state, packet.raw, packet.interface_id);
    return;
  }
  for (uint64_t id : collect_local_client_interfaces(state.interfaces, packet.interface_id)) {
    send_to_interface(state, id, packet.raw);
  }
}

// "[hex, hex, ...]" of every local destination, sorted so the text is stable.
std::string registered_destinations(const TransportState& state) {
  std::vector<std::string> hashes;
  hashes.reserve(state.local_destinations.size());
  for (const auto& hash : state.local_destinations) hashes.push_back(hex(hash));
  std::sort(hashes.begin(), hashes.end());
  std::string text = "[";
  for (const auto& hash : hashes) {
    if (text.size() > 1) text += ", ";
    text += hash;
  }
  return text + "]";
}

void deliver_locally(TransportState& state, const ReceivedPacket& packet) {
  auto channel = state.destination_channels.find(packet.header.dest_hash);
  if (channel == state.destination_channels.end()) return;
  if (auto err = send_destination_event(state, channel->second, InboundPacket{packet.raw, packet.interface_id})) {
    BASE_LOG(warn, kInboundTarget, "failed to deliver InboundPacket to local destination (channel full)",
             {"dest", hex(packet.header.dest_hash)}, {"drops", state.dropped_events}, {"err", err->message()});
  }
}

void forward_data(TransportState& state, const ReceivedPacket& packet) {
  const Hash16 key = reverse_key(packet.packet_hash);
  // A new entry lands at a random place in a table that can outgrow the cache. A batch's
  // frames had it fetched ahead; a packet that comes alone has it fetched while the
  // forwarded packet is built.
  state.reverse_table.prefetch(key);
  const double now = now_timestamp(state);
  PathEntry* path = lookup_live_path(state, packet.header.dest_hash, now);
  if (!path) return;
  auto forwarded = forward_via_path(state, packet, *path, forward_sides(local_client_flags(state, packet, path)));
  if (!forwarded) return;

  state.reverse_table.insert_or_assign(
      key, ReverseEntry{packet.interface_id, forwarded->interface_id, now, packet.header.hops});
  send_to_interface(state, forwarded->interface_id, std::move(forwarded->raw));
  renew_path(*path, now);
  BASE_LOG(trace, kInboundTarget, "data packet forwarded", {"dest", hex(packet.header.dest_hash)},
           {"via_interface", forwarded->interface_id});
}

void route_data(TransportState& state, const ReceivedPacket& packet) {
  const Hash16& dest = packet.header.dest_hash;
  const bool is_local = state.local_destinations.contains(dest);
  // Emitted for every data packet, so at debug; the destination list is built only then.
  BASE_LOG(debug, kInboundTarget, "data packet routing", {"dest", hex(dest)}, {"is_local", is_local},
           {"has_channel", state.destination_channels.contains(dest)},
           {"registered_dests", registered_destinations(state)});
  // A destination registered here is never forwarded, with or without a channel.
  if (is_local) {
    deliver_locally(state, packet);
    return;
  }
  forward_data(state, packet);
}

// The packet behind a fresh header of `header_type` and `hops`, with the other header fields
// kept, built in place.
base::Bytes rewrap(const ReceivedPacket& packet, HeaderType header_type, std::optional<Hash16> transport_id,
                   uint8_t hops) {
  wire::PacketHeader header = packet.header;
  header.header_type = header_type;
  header.transport_type = transport_id ? TransportType::TRANSPORT : TransportType::BROADCAST;
  header.transport_id = transport_id;
  header.hops = hops;
  const base::ByteSpan payload = packet.payload();
  return base::Bytes::build(wire::packed_header_size(header) + payload.size(), [&](std::span<uint8_t> out) {
    const size_t header_size = wire::write_packet_header(header, out.data());
    if (!payload.empty()) std::memcpy(out.data() + header_size, payload.data(), payload.size());
  });
}

// The packet as received with `hops` as its hop count.
base::Bytes with_hops(const base::Bytes& raw, uint8_t hops) {
  return base::Bytes::build(raw.size(), [&](std::span<uint8_t> out) {
    std::memcpy(out.data(), raw.data(), raw.size());
    out[1] = hops;
  });
}

}  // namespace

void process_data_packet(TransportState& state, const ReceivedPacket& packet) {
  const wire::PacketHeader& header = packet.header;
  const bool for_path_requests = header.dest_hash == path_request_destination();
  const bool for_tunnel_synthesis = header.dest_hash == tunnel_synthesize_destination();
  if (!for_path_requests && !for_tunnel_synthesis && header.destination_type == wire::DestinationType::PLAIN &&
      header.transport_type == TransportType::BROADCAST) {
    relay_plain_broadcast(state, packet);
  }
  if (transport_link_packet(state, packet, "data")) return;
  if (for_path_requests) {
    handle_path_request(state, packet.raw, header, packet.interface_id);
    return;
  }
  if (for_tunnel_synthesis) {
    handle_tunnel_synthesis(state, packet.raw, header, packet.interface_id);
    return;
  }
  if (header.context == wire::PacketContext::CacheRequest) {
    handle_cache_request(state, packet.raw, header);
    return;
  }
  route_data(state, packet);
}

std::optional<ForwardedPacket> forward_via_path(const TransportState& state, const ReceivedPacket& packet,
                                                const PathEntry& path, const ForwardSides& sides) {
  const wire::PacketHeader& header = packet.header;
  // Never back out of the interface it came in on, unless the destination sits behind a local client.
  if (path.interface_id == packet.interface_id && !sides.path_is_local) return std::nullopt;

  const bool is_header2 = header.header_type == HeaderType::Header2;
  const bool addressed_to_us =
      is_header2 && state.transport_identity_hash && header.transport_id == state.transport_identity_hash;
  if (!sides.from_local_client && !sides.path_is_local) {
    if (!addressed_to_us || !state.transport_enabled) return std::nullopt;
  } else if (is_header2 && !addressed_to_us) {
    return std::nullopt;
  }

  // A packet from a local client leaves with the instance's hop offset when not for its local side.
  const uint8_t hops = !sides.local_side && state.local_hops_delta != 0 && sides.from_local_client
                           ? state.local_hops_delta
                           : header.hops;
  ForwardedPacket out;
  out.interface_id = path.interface_id;
  if (path.hops == 1 || (path.hops == 0 && sides.local_side && state.local_hops_delta != 0 && is_header2)) {
    out.raw = rewrap(packet, HeaderType::Header1, std::nullopt, hops);
  } else if (path.hops == 0) {
    out.raw = with_hops(packet.raw, hops);
  } else {
    if (!path.next_hop) return std::nullopt;
    out.raw = rewrap(packet, HeaderType::Header2, path.next_hop, hops);
  }
  return out;
}

ForwardSides forward_sides(const LocalClientFlags& flags) {
  return ForwardSides{flags.from_local_client, flags.path_is_local,
                      flags.path_is_local || flags.reverse_to_local_client};
}

std::vector<uint64_t> collect_local_client_interfaces(const std::map<uint64_t, InterfaceHandle>& interfaces,
                                                      uint64_t excluded) {
  std::vector<uint64_t> ids;
  for (const auto& [id, iface] : interfaces) {
    if (iface.role == InterfaceRole::LocalClient && id != excluded) ids.push_back(id);
  }
  return ids;
}

void renew_path(PathEntry& path, double now) {
  const double lifetime = path.expires - path.timestamp;
  path.expires = now + (lifetime > 0.0 ? lifetime : kDefaultPathLifetime);
  path.timestamp = now;
  path.last_used = now;
}

const Hash16& tunnel_synthesize_destination() {
  static const Hash16 hash = identity::destination_hash("rnstransport.tunnel.synthesize", std::nullopt);
  return hash;
}

}  // namespace rns::transport
