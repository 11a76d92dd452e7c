// The announce step: validation, blackholes, ingress hold, rate control and replay checks,
// then learning from the announce (path, rebroadcast, known destination, waiting requests,
// local clients and announce handlers).

#include "rns-identity/announce.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "rns-identity/destination.hpp"
#include "rns-transport/actor/announce.hpp"
#include "rns-transport/actor/announce_cache.hpp"
#include "rns-transport/actor/data.hpp"
#include "rns-transport/actor/destination_budget.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/actor/path_answers.hpp"
#include "rns-transport/actor/transmit.hpp"
#include "rns-transport/ingress/held_store.hpp"

namespace rns::transport {

namespace {

constexpr double kAccessPointPathLifetime = 86'400.0;  // seconds
constexpr double kRoamingPathLifetime = 21'600.0;      // seconds
constexpr double kMaxRebroadcastDelay = 0.5;           // seconds

using wire::HeaderType;
using wire::PacketContext;

// What the checks established about an announce; what the learning steps need.
struct ValidAnnounce {
  identity::AnnounceData data;
  Hash16 identity_hash{};
  uint64_t emitted = 0;  // emission time, Unix seconds
  bool from_local_client = false;
  bool path_response = false;
};

std::string_view header_type_name(HeaderType type) { return type == HeaderType::Header1 ? "Header1" : "Header2"; }

bool is_blackholed(const TransportState& state, const Hash16& identity_hash, double now) {
  auto it = state.blackhole_table.find(identity_hash);
  if (it == state.blackhole_table.end()) return false;
  return !it->second.ttl || it->second.created + *it->second.ttl > now;
}

// Whether someone other than the interface an announce arrives on asked for its destination:
// this node, a local client or another interface. A request that came over that very
// interface, and was passed on from there, lets nothing it then announces skip ingress
// control, or a neighbour would ask for each name it floods. While such a request waits, a
// request of this node's for the same destination counts as that interface's too.
bool awaited_on(const TransportState& state, const Hash16& dest, uint64_t interface_id) {
  if (state.path_table.contains(dest)) return true;
  auto discovery = state.discovery_requests.find(dest);
  if (discovery != state.discovery_requests.end()) return discovery->second.interface_id != interface_id;
  return state.path_request_times.contains(dest);
}

// Steps that reject an announce before anything is learned; nothing when it is dropped or held.
std::optional<ValidAnnounce> check_announce(TransportState& state, const ReceivedPacket& packet) {
  const wire::PacketHeader& header = packet.header;
  const Hash16& dest = header.dest_hash;
  ValidAnnounce announce;
  announce.from_local_client = is_local_client(state, packet.interface_id);
  announce.path_response = header.context == PacketContext::PathResponse;

  if (header.hops >= kMaxHops) {
    BASE_LOG(debug, kInboundTarget, "announce exceeded hop limit", {"hops", header.hops});
    return std::nullopt;
  }
  if (state.local_destinations.contains(dest)) {
    BASE_LOG(debug, kInboundTarget, "dropping own announce");
    return std::nullopt;
  }
  const base::ByteSpan payload = packet.payload();
  if (payload.empty()) {
    BASE_LOG(warn, kInboundTarget, "announce missing payload, dropping", {"dest", hex(dest)});
    return std::nullopt;
  }
  BASE_LOG(debug, kInboundTarget, "announce payload received", {"dest", hex(dest)}, {"payload_len", payload.size()},
           {"has_ratchet", header.context_flag}, {"header_type", header_type_name(header.header_type)});

  auto unpacked = identity::unpack_announce(payload, header.context_flag);
  if (!unpacked) {
    BASE_LOG(warn, kInboundTarget, "announce unpack failed, dropping", {"dest", hex(dest)}, {"payload_len", payload.size()},
             {"has_ratchet", header.context_flag}, {"error", unpacked.error().message()});
    return std::nullopt;
  }
  if (unpacked->app_data) {
    BASE_LOG(debug, kInboundTarget, "announce unpacked", {"dest", hex(dest)}, {"app_data_len", unpacked->app_data->size()},
             {"has_ratchet_key", unpacked->ratchet.has_value()});
  } else {
    BASE_LOG(debug, kInboundTarget, "announce unpacked", {"dest", hex(dest)},
             {"has_ratchet_key", unpacked->ratchet.has_value()});
  }

  auto announcer = identity::validate_announce(*unpacked, dest);
  if (!announcer) {
    BASE_LOG(warn, kInboundTarget, "announce validation failed, dropping", {"dest", hex(dest)},
             {"payload_len", payload.size()}, {"error", announcer.error().message()});
    return std::nullopt;
  }
  announce.identity_hash = announcer->hash();
  if (is_blackholed(state, announce.identity_hash, now_timestamp(state))) {
    BASE_LOG(trace, kInboundTarget, "announce from blackholed identity, dropping", {"identity", hex(announce.identity_hash)},
             {"dest", hex(dest)});
    return std::nullopt;
  }

  // A released announce was counted and judged when it came: holding it again would keep it
  // forever on an interface too quiet to end the burst.
  auto iface = packet.released_from_hold ? state.interfaces.end() : state.interfaces.find(packet.interface_id);
  if (iface != state.interfaces.end()) {
    IngressControl& ingress = iface->second.ingress;
    record_announce_arrival(ingress, *state.clock);
    // Only announces of destinations nobody here asked about may wait out a burst; a
    // destination never heard before also waits once its identity names new ones faster than
    // an honest one does.
    if (!awaited_on(state, dest, packet.interface_id) && !announce.from_local_client &&
        (should_hold_announce(ingress, *state.clock) ||
         (!state.known_destinations.contains(dest) &&
          !admit_new_destination(ingress, announce.identity_hash, *state.clock)))) {
      hold_announce(ingress, HeldAnnounce{packet.raw, dest, packet.interface_id, header.hops, announce.identity_hash});
      trim_held_announces(state);
      BASE_LOG(debug, kInboundTarget, "announce held by ingress controller (burst active)", {"dest", hex(dest)},
               {"interface", packet.interface_id});
      return std::nullopt;
    }
  }

  std::optional<base::ByteSpan> known_key;
  if (auto known = state.known_destinations.find(dest); known != state.known_destinations.end()) {
    if (known->second.public_key) known_key = base::ByteSpan(*known->second.public_key);
  }
  if (auto checked = identity::check_announce_destination(*unpacked, dest, *announcer, known_key); !checked) {
    BASE_LOG(warn, kInboundTarget, "announce validation failed, dropping", {"dest", hex(dest)},
             {"error", checked.error().message()});
    return std::nullopt;
  }
  BASE_LOG(debug, kInboundTarget, "announce validated", {"dest", hex(dest)},
           {"app_data_present", unpacked->app_data.has_value()});

  announce.emitted = identity::announce_emission_time(unpacked->random_hash);
  announce.data = std::move(*unpacked);
  return announce;
}

// Rate control: whether the announce may be rebroadcast. An allowed announce on an interface
// with a rate target was already timestamped by the per-interface check, so the recorder
// measures it without timestamping it a second time.
bool passes_rate_control(TransportState& state, const ReceivedPacket& packet, bool path_response) {
  const Hash16& dest = packet.header.dest_hash;
  const double now = now_timestamp(state);
  auto iface = state.interfaces.find(packet.interface_id);
  if (!path_response && iface != state.interfaces.end() && iface->second.announce_rate_target) {
    const auto verdict = check_interface_announce_rate(state.rate_table, dest, iface->second.rate_settings(), now);
    if (verdict == InterfaceRateVerdict::Blocked) {
      BASE_LOG(debug, kInboundTarget, "announce blocked by per-interface rate limit", {"dest", hex(dest)},
               {"interface", packet.interface_id});
      return false;
    }
    record_announce_rate(state.rate_table, dest, now, /*already_timestamped=*/true);
    return true;
  }
  record_announce_rate(state.rate_table, dest, now);
  return true;
}

// Whether the stored path already holds this announce's random hash: a copy of an emission
// heard before, over another route or again from a neighbour.
bool is_known_emission(const TransportState& state, const Hash16& dest, const ValidAnnounce& announce) {
  auto it = state.path_table.find(dest);
  if (it == state.path_table.end()) return false;
  const auto& blobs = it->second.random_blobs;
  return std::find(blobs.begin(), blobs.end(), announce.data.random_hash) != blobs.end();
}

// Cancels a pending rebroadcast once neighbours have been heard passing the announce on.
void note_neighbour_rebroadcasts(TransportState& state, const Hash16& dest, uint8_t hops) {
  if (!state.transport_enabled || hops == 0) return;
  auto it = state.announce_table.find(dest);
  if (it == state.announce_table.end()) return;
  AnnounceEntry& entry = it->second;
  if (entry.retries > 0 && hops == entry.hops + 1) {
    if (++entry.local_rebroadcasts >= 2) {
      BASE_LOG(debug, kInboundTarget, "announce dedup: local rebroadcast limit reached, removing from table",
               {"dest", hex(dest)});
      state.announce_table.erase(it);
      return;
    }
  }
  if (entry.retries > 0 && hops == entry.hops + 2 && entry.retransmit_at > now_timestamp(state)) {
    BASE_LOG(debug, kInboundTarget, "announce dedup: passed on by another node, cancelling rebroadcast", {"dest", hex(dest)});
    state.announce_table.erase(it);
  }
}

bool is_suppressed(TransportState& state, const Hash16& dest, uint64_t interface_id, double now) {
  auto it = state.suppressed_path_interfaces.find(DestinationInterface{dest, interface_id});
  if (it == state.suppressed_path_interfaces.end()) return false;
  if (it->second > now) return true;
  state.suppressed_path_interfaces.erase(it);
  return false;
}

enum class Acceptance {
  Refused,
  Accepted,
  // Another route's copy of the latest emission stands in for a path whose interface is down.
  StandIn,
  // The copy came back on the interface of the path it stood in for.
  Restored,
};

// Whether the announce may replace the stored path: a newer emission, or a new random hash
// where the stored path is worse or dead. Hop count and transport id are signed by nobody, so
// a copy of an emission already held takes a route over only while the path's interface is
// down, and only until it is back.
// An announce emitted in the second of the path response that gave the path: the destination
// answered a request and announced at once, and whichever came first would make the other
// stale. The answer went to the asker alone; the announce is what the others are to hear.
bool answered_in_same_second(const TransportState& state, const Hash16& dest, const ValidAnnounce& announce,
                             uint64_t latest) {
  if (announce.path_response || announce.emitted != latest) return false;
  auto known = state.known_destinations.find(dest);
  return known != state.known_destinations.end() && known->second.is_path_response;
}

Acceptance accepts_announce(const TransportState& state, const Hash16& dest, const ValidAnnounce& announce,
                            uint8_t hops, uint64_t interface_id, double now) {
  auto it = state.path_table.find(dest);
  if (it == state.path_table.end()) return Acceptance::Accepted;
  const PathEntry& path = it->second;
  const bool blob_known = is_known_emission(state, dest, announce);
  uint64_t latest = 0;
  for (const auto& blob : path.random_blobs) latest = std::max(latest, identity::announce_emission_time(blob));

  if (announce.emitted == latest && path.expires >= now) {
    auto displaced = state.displaced_paths.find(dest);
    if (displaced != state.displaced_paths.end() && displaced->second.interface_id == interface_id &&
        displaced->second.expires >= now) {
      return Acceptance::Restored;
    }
    if (interface_id != path.interface_id && interface_is_down(state, path.interface_id)) return Acceptance::StandIn;
  }
  if (path.hops >= hops) {
    return !blob_known && (announce.emitted > latest || answered_in_same_second(state, dest, announce, latest))
               ? Acceptance::Accepted
               : Acceptance::Refused;
  }
  if (path.expires >= now && announce.emitted <= latest) {
    auto path_state = state.path_states.find(dest);
    const bool unresponsive = path_state != state.path_states.end() && path_state->second == kPathStateUnresponsive;
    return announce.emitted == latest && unresponsive ? Acceptance::Accepted : Acceptance::Refused;
  }
  return blob_known ? Acceptance::Refused : Acceptance::Accepted;
}

// Puts a path that stood aside back, with the emissions heard meanwhile. One that expired
// while its interface was down stays dead: the live stand-in keeps the destination.
void restore_displaced_path(TransportState& state, const Hash16& dest, PathEntry original) {
  auto current = state.path_table.find(dest);
  if (current == state.path_table.end()) return;
  if (original.expires < now_timestamp(state)) {
    BASE_LOG(debug, kInboundTarget, "expired path not restored to its interface", {"dest", hex(dest)});
    return;
  }
  original.random_blobs = std::move(current->second.random_blobs);
  state.path_table.insert_or_assign(dest, std::move(original));
  state.routing_state_dirty = true;
  BASE_LOG(debug, kInboundTarget, "path restored to its interface", {"dest", hex(dest)});
}

// The announce packet with a header of this node: Header2/TRANSPORT with the own transport id
// when there is one, else the parsed header's addressing.
base::ByteVec reheader_announce(const TransportState& state, base::ByteSpan raw, const wire::ParsedHeader& parsed,
                                const Hash16& destination, uint8_t hops, PacketContext context) {
  wire::PacketHeader header = parsed.header;
  if (state.transport_identity_hash) {
    header.header_type = HeaderType::Header2;
    header.transport_type = wire::TransportType::TRANSPORT;
    header.transport_id = state.transport_identity_hash;
  }
  header.destination_type = wire::DestinationType::SINGLE;
  header.packet_type = wire::PacketType::ANNOUNCE;
  header.context = context;
  header.hops = hops;
  header.dest_hash = destination;
  base::ByteVec out = wire::pack_packet_header(header);
  const base::ByteSpan payload = raw.subspan(parsed.header_len);
  out.reserve(out.size() + payload.size());
  base::append(out, payload);
  return out;
}

AnnounceEntry rebroadcast_entry(TransportState& state, const ReceivedPacket& packet, const ValidAnnounce& announce,
                                double now) {
  const wire::PacketHeader& header = packet.header;
  AnnounceEntry entry;
  entry.received_on = packet.interface_id;
  // Without a transport identity the rebroadcast is the received packet itself: share it.
  entry.packet = state.transport_identity_hash
                     ? base::Bytes(reheader_announce(state, packet.raw, wire::ParsedHeader{header, packet.header_len},
                                                     header.dest_hash, header.hops, PacketContext::None))
                     : packet.raw;
  entry.timestamp = now;
  // A local client's announce goes out at once and counts as sent once.
  entry.retransmit_at = announce.from_local_client ? now : now + random_unit(state) * kMaxRebroadcastDelay;
  entry.received_from = header.transport_id.value_or(header.dest_hash);
  entry.retries = announce.from_local_client ? 1 : 0;
  entry.hops = header.hops;
  return entry;
}

// A path response waiting for the interface that asked keeps its place: the newer announce
// waits aside, in place of an older one, and takes it once the responses have gone.
void schedule_rebroadcast(TransportState& state, const Hash16& dest, AnnounceEntry entry) {
  if (set_rebroadcast_aside(state, dest, entry)) return;
  state.announce_table.insert_or_assign(dest, std::move(entry));
}

double path_lifetime(const TransportState& state, uint64_t interface_id) {
  auto it = state.interfaces.find(interface_id);
  if (it == state.interfaces.end()) return kDefaultPathLifetime;
  switch (it->second.mode) {
    case InterfaceMode::AccessPoint:
      return kAccessPointPathLifetime;
    case InterfaceMode::Roaming:
      return kRoamingPathLifetime;
    default:
      return kDefaultPathLifetime;
  }
}

PathEntry& write_path(TransportState& state, const ReceivedPacket& packet, const ValidAnnounce& announce, double now) {
  const Hash16& dest = packet.header.dest_hash;
  PathEntry entry;
  if (auto old = state.path_table.find(dest); old != state.path_table.end()) {
    entry.random_blobs = std::move(old->second.random_blobs);
  }
  auto& blobs = entry.random_blobs;
  if (std::find(blobs.begin(), blobs.end(), announce.data.random_hash) == blobs.end()) {
    blobs.push_back(announce.data.random_hash);
    if (blobs.size() > kMaxRandomBlobs) blobs.erase(blobs.begin(), blobs.end() - kMaxRandomBlobs);
  }
  entry.timestamp = now;
  entry.expires = now + path_lifetime(state, packet.interface_id);
  entry.interface_id = packet.interface_id;
  entry.next_hop = packet.header.transport_id;
  entry.packet_hash = packet.packet_hash;
  entry.hops = packet.header.hops;
  return state.path_table.insert_or_assign(dest, std::move(entry)).first->second;
}

// Paths learnt through a tunnel's interface also belong to the tunnel. Voided tunnels
// (interface 0) have no interface to learn through.
void update_tunnels(TransportState& state, const Hash16& dest, const PathEntry& path, double now) {
  if (path.interface_id == 0) return;
  for (auto& [tunnel_id, tunnel] : state.tunnel_table) {
    if (tunnel.interface_id != path.interface_id) continue;
    tunnel.paths.insert_or_assign(dest, TunnelPath{dest, path.random_blobs, path.timestamp, path.expires, path.next_hop,
                                                   path.packet_hash, path.hops});
    tunnel.expires = now + kTunnelLifetime;
  }
}

void send_path_response(TransportState& state, const ReceivedPacket& packet, uint64_t interface_id) {
  auto response = build_path_response_packet(state, packet.raw, packet.header.dest_hash, packet.header.hops);
  if (response) send_to_interface(state, interface_id, *response);
}

void remember_destination(TransportState& state, const ReceivedPacket& packet, const ValidAnnounce& announce,
                          double now) {
  const Hash16& dest = packet.header.dest_hash;
  auto [it, inserted] = state.known_destinations.try_emplace(dest);
  KnownDestination& known = it->second;
  known.destination_hash = dest;
  known.hops = packet.header.hops;
  known.app_data = announce.data.app_data;
  known.timestamp = now;
  known.public_key = announce.data.public_key;
  known.ratchet = announce.data.ratchet;
  known.packet_hash = packet.packet_hash;
  known.name_hash = announce.data.name_hash;
  known.is_path_response = announce.path_response;
  state.routing_state_dirty = true;
}

void notify_announce_handlers(TransportState& state, const ReceivedPacket& packet, const ValidAnnounce& announce) {
  const Hash16& dest = packet.header.dest_hash;
  for (const AnnounceHandler& handler : state.announce_handlers) {
    if (announce.path_response && !handler.receive_path_responses) continue;
    if (handler.aspect_filter && identity::destination_hash(*handler.aspect_filter, announce.identity_hash) != dest) {
      continue;
    }
    ReceivedAnnounce received;
    received.destination_hash = dest;
    received.packet_hash = packet.packet_hash;
    received.name_hash = announce.data.name_hash;
    received.identity_hash = announce.identity_hash;
    received.public_key = announce.data.public_key;
    received.ratchet = announce.data.ratchet;
    received.app_data = announce.data.app_data;
    received.hops = packet.header.hops;
    received.is_path_response = announce.path_response;
    (void)handler.channel.try_send(std::move(received));  // a full or closed handler misses it
  }
}

void log_path_learned(const wire::PacketHeader& header) {
  if (header.transport_id) {
    BASE_LOG(debug, kInboundTarget, "path learned from announce", {"dest", hex(header.dest_hash)}, {"hops", header.hops},
             {"next_hop", hex(*header.transport_id)});
  } else {
    BASE_LOG(debug, kInboundTarget, "path learned from announce", {"dest", hex(header.dest_hash)}, {"hops", header.hops});
  }
}

// Learns from an accepted announce.
void learn_from_announce(TransportState& state, const ReceivedPacket& packet, const ValidAnnounce& announce,
                         bool rebroadcast, double now) {
  const Hash16& dest = packet.header.dest_hash;
  const uint8_t hops = packet.header.hops;
  if (!announce.path_response && rebroadcast && (state.transport_enabled || announce.from_local_client)) {
    schedule_rebroadcast(state, dest, rebroadcast_entry(state, packet, announce, now));
  }

  update_tunnels(state, dest, write_path(state, packet, announce, now), now);
  state.routing_state_dirty = true;
  fire_path_waiters(state, dest);

  if (auto discovery = state.discovery_requests.find(dest); discovery != state.discovery_requests.end()) {
    send_path_response(state, packet, discovery->second.interface_id);
  }
  log_path_learned(packet.header);
  cache_announce(state, packet.packet_hash, packet.raw, packet.interface_id);
  remember_destination(state, packet, announce, now);

  if (announce.from_local_client && announce.path_response) {
    if (auto node = state.local_client_path_requests.extract(dest)) send_path_response(state, packet, node.mapped());
  }
  forward_announce_to_local_clients(state, packet.raw, dest, hops, packet.interface_id);
  notify_announce_handlers(state, packet, announce);
}

}  // namespace

void process_announce(TransportState& state, const ReceivedPacket& packet) {
  auto announce = check_announce(state, packet);
  if (!announce) return;
  const Hash16& dest = packet.header.dest_hash;
  const bool known_emission = is_known_emission(state, dest, *announce);
  note_neighbour_rebroadcasts(state, dest, packet.header.hops);

  const double now = now_timestamp(state);
  const bool suppressed = is_suppressed(state, dest, packet.interface_id, now);
  const Acceptance acceptance = suppressed ? Acceptance::Refused
                                           : accepts_announce(state, dest, *announce, packet.header.hops,
                                                              packet.interface_id, now);
  // One emission heard over redundant routes is one announce: only a new one meets the rate
  // rules, and only a new one is rebroadcast (the first copy was). A refused announce counts
  // for a destination that has a rate entry, but creates none: a flood of refused copies
  // would fill the table.
  const bool rated = !known_emission && (acceptance != Acceptance::Refused || state.rate_table.contains(dest));
  const bool rebroadcast = rated && passes_rate_control(state, packet, announce->path_response);
  if (acceptance == Acceptance::Refused) {
    BASE_LOG(debug, kInboundTarget, "ignoring replayed or stale announce", {"dest", hex(dest)}, {"hops", packet.header.hops},
             {"announce_emitted", announce->emitted}, {"interface_id", packet.interface_id},
             {"suppressed", suppressed});
    return;
  }
  if (acceptance == Acceptance::Restored) {
    auto original = state.displaced_paths.extract(dest);
    restore_displaced_path(state, dest, std::move(original.mapped()));
    fire_path_waiters(state, dest);
    return;
  }
  if (acceptance == Acceptance::StandIn) {
    if (auto [it, inserted] = state.displaced_paths.try_emplace(dest, state.path_table.at(dest)); inserted) {
      state.displaced_path_interfaces.insert(it->second.interface_id);
    }
  } else {
    state.displaced_paths.erase(dest);
  }
  learn_from_announce(state, packet, *announce, rebroadcast, now);
  enforce_destination_budget(state);
}

bool interface_is_down(const TransportState& state, uint64_t interface_id) {
  auto iface = state.interfaces.find(interface_id);
  return iface != state.interfaces.end() && iface->second.online && !iface->second.online->load();
}

void restore_paths_of_returned_interfaces(TransportState& state) {
  if (state.displaced_path_interfaces.empty()) return;
  std::vector<uint64_t> returned;
  for (uint64_t id : state.displaced_path_interfaces) {
    if (!interface_is_down(state, id)) returned.push_back(id);
  }
  if (returned.empty()) return;
  for (uint64_t id : returned) state.displaced_path_interfaces.erase(id);
  const auto back = [&](uint64_t id) { return std::find(returned.begin(), returned.end(), id) != returned.end(); };
  for (auto it = state.displaced_paths.begin(); it != state.displaced_paths.end();) {
    if (!back(it->second.interface_id)) {
      ++it;
      continue;
    }
    auto node = state.displaced_paths.extract(it++);
    // A path whose interface was deregistered meanwhile is gone with it.
    if (state.interfaces.contains(node.mapped().interface_id)) {
      restore_displaced_path(state, node.key(), std::move(node.mapped()));
    }
  }
}

base::ByteVec build_rebroadcast_packet(const TransportState& state, base::ByteSpan raw, const Hash16& destination,
                                       uint8_t hops) {
  auto parsed = wire::parse_packet_header(raw);
  if (!parsed || !state.transport_identity_hash) return base::ByteVec(raw.begin(), raw.end());
  return reheader_announce(state, raw, *parsed, destination, hops, PacketContext::None);
}

std::optional<base::ByteVec> build_path_response_packet(const TransportState& state, base::ByteSpan raw,
                                                        const Hash16& destination, uint8_t hops) {
  auto parsed = wire::parse_packet_header(raw);
  if (!parsed || parsed->header.hops >= kMaxHops) return std::nullopt;
  return reheader_announce(state, raw, *parsed, destination, hops, PacketContext::PathResponse);
}

void forward_announce_to_local_clients(TransportState& state, base::ByteSpan raw, const Hash16& destination,
                                       uint8_t hops, uint64_t receiving_interface) {
  const std::vector<uint64_t> clients = collect_local_client_interfaces(state.interfaces, receiving_interface);
  if (clients.empty()) return;
  const base::ByteVec packet = build_rebroadcast_packet(state, raw, destination, hops);
  for (uint64_t id : clients) send_to_interface(state, id, packet);
}

}  // namespace rns::transport
