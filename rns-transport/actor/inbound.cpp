#include "rns-transport/actor/inbound.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "rns-transport/actor/announce.hpp"
#include "rns-transport/actor/data.hpp"
#include "rns-transport/actor/links.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/proofs.hpp"
#include "rns-transport/actor/transmit.hpp"
#include "rns-transport/ifac.hpp"

namespace rns::transport {

namespace {

using wire::PacketContext;
using wire::PacketType;

// True when the pipeline takes the frame's bytes as they are.
bool without_access_code(const TransportState& state, const InboundFrame& frame) {
  if (frame.released_from_hold) return true;
  auto it = state.interfaces.find(frame.interface_id);
  return it == state.interfaces.end() || !it->second.ifac_key;
}

// The plain packet of a frame: unchanged without access code, else verified and unmasked.
std::optional<base::Bytes> strip_access_code(const TransportState& state, InboundFrame& frame) {
  if (without_access_code(state, frame)) return std::move(frame.raw);
  auto it = state.interfaces.find(frame.interface_id);
  auto plain = verify_ifac(*it->second.ifac_key, it->second.ifac_size, frame.raw);
  if (!plain) return std::nullopt;
  return base::Bytes(std::move(*plain));
}

void remember_signal(PacketSignalCache& cache, const Hash32& hash, const InboundFrame& frame) {
  if (!frame.rssi && !frame.snr && !frame.q) return;
  SignalReadings readings{frame.rssi, frame.snr, frame.q};
  auto [it, inserted] = cache.readings.insert_or_assign(hash, readings);
  if (!inserted) return;  // an overwrite keeps its place in the queue
  cache.order.push_back(hash);
  while (cache.readings.size() > kSignalCacheCapacity && !cache.order.empty()) {
    cache.readings.erase(cache.order.front());
    cache.order.pop_front();
  }
}

bool passes_duplicate_filter(TransportState& state, const wire::PacketHeader& header, const Hash32& hash) {
  if (state.link_table.contains(header.dest_hash)) return true;
  if (header.context == PacketContext::Lrproof || context_may_repeat(header.context)) return true;
  if (hashlist_insert_if_new(state.packet_hashlist, hash)) return true;
  // Announces are judged by their random hash in the announce step instead.
  return header.packet_type == PacketType::ANNOUNCE && header.destination_type == wire::DestinationType::SINGLE;
}

// The received hop count plus this hop, minus one again for packets that come from the local
// side of a shared instance: they have not crossed a network hop.
uint8_t hops_on_receipt(const TransportState& state, uint8_t received, uint64_t interface_id) {
  uint8_t hops = received + 1;
  const bool any_local_client = has_local_client(state);
  auto it = state.interfaces.find(interface_id);
  if (it == state.interfaces.end()) return hops;
  const InterfaceRole role = it->second.role;
  if (any_local_client ? role == InterfaceRole::LocalClient : role == InterfaceRole::SharedInstancePeer) --hops;
  return hops;
}

void dispatch(TransportState& state, const ReceivedPacket& packet) {
  switch (packet.header.packet_type) {
    case PacketType::ANNOUNCE:
      process_announce(state, packet);
      return;
    case PacketType::LINKREQUEST:
      process_link_request(state, packet);
      return;
    case PacketType::PROOF:
      process_proof(state, packet);
      return;
    case PacketType::DATA:
      process_data_packet(state, packet);
      return;
  }
}

}  // namespace

void look_ahead(const TransportState& state, const InboundFrame& frame, InboundAhead& ahead) {
  ahead.hashed = false;
  if (!without_access_code(state, frame)) return;
  auto parsed = wire::parse_packet_header(frame.raw);
  if (!parsed) return;
  ahead.packet_hash = wire::packet_hash(frame.raw, parsed->header.header_type);
  ahead.hashed = true;
  const PacketHashlist& hashlist = state.packet_hashlist;
  if (!hashlist.previous.empty()) hashlist.previous.prefetch(hashlist.previous.hash_of(ahead.packet_hash));
  hashlist.current.prefetch(hashlist.current.hash_of(ahead.packet_hash));
  if (parsed->header.packet_type == PacketType::DATA) state.reverse_table.prefetch(reverse_key(ahead.packet_hash));
}

void process_inbound_packet(TransportState& state, InboundFrame frame, const InboundAhead* ahead) {
  const uint64_t interface_id = frame.interface_id;
  // Worked out over the frame as received: it holds only while no access code comes off.
  const bool hashed_ahead = ahead && ahead->hashed && without_access_code(state, frame);
  BASE_LOG(trace, kInboundTarget, "actor.on_inbound", {"interface_id", interface_id}, {"raw_len", frame.raw.size()});
  // Counted before any check, so rejected frames count too.
  traffic_record(state, interface_id).rx_bytes += frame.raw.size();

  std::optional<base::Bytes> plain = strip_access_code(state, frame);
  if (!plain) {
    BASE_LOG(trace, kInboundTarget, "IFAC verification failed, dropping packet", {"interface_id", interface_id});
    return;
  }

  auto parsed = wire::parse_packet_header(*plain);
  if (!parsed) {
    if (plain->empty()) {
      BASE_LOG(warn, kInboundTarget, "inbound packet dropped: header parse failed", {"interface_id", interface_id},
               {"raw_len", plain->size()}, {"error", parsed.error().message()});
    } else {
      BASE_LOG(warn, kInboundTarget, "inbound packet dropped: header parse failed", {"interface_id", interface_id},
               {"raw_len", plain->size()}, {"first_byte", (*plain)[0]}, {"error", parsed.error().message()});
    }
    return;
  }
  if (parsed->header.hops >= kMaxHops) {
    BASE_LOG(debug, kInboundTarget, "inbound packet dropped: invalid hop count", {"hops", parsed->header.hops},
             {"interface_id", interface_id});
    return;
  }

  ReceivedPacket packet;
  packet.raw = std::move(*plain);
  packet.header = parsed->header;
  packet.header_len = parsed->header_len;
  packet.packet_hash = hashed_ahead ? ahead->packet_hash : wire::packet_hash(packet.raw, packet.header.header_type);
  packet.interface_id = interface_id;
  packet.released_from_hold = frame.released_from_hold;

  remember_signal(state.packet_signal_cache, packet.packet_hash, frame);
  if (!passes_duplicate_filter(state, packet.header, packet.packet_hash)) {
    BASE_LOG(trace, kInboundTarget, "duplicate packet dropped");
    return;
  }
  packet.header.hops = hops_on_receipt(state, packet.header.hops, interface_id);

  BASE_LOG(debug, kInboundTarget, "inbound packet received", {"pkt_type", wire::debug_name(packet.header.packet_type)},
           {"dest", base::to_hex(packet.header.dest_hash)}, {"hops", packet.header.hops},
           {"interface_id", interface_id}, {"raw_len", packet.raw.size()});
  dispatch(state, packet);
}

bool hashlist_insert_if_new(PacketHashlist& hashlist, const Hash32& hash) {
  // Each generation's slot is fetched before either is probed, so that their misses overlap.
  const bool look_back = !hashlist.previous.empty();
  const size_t previous_key = look_back ? hashlist.previous.hash_of(hash) : 0;
  const size_t current_key = hashlist.current.hash_of(hash);
  if (look_back) hashlist.previous.prefetch(previous_key);
  hashlist.current.prefetch(current_key);
  if (look_back && hashlist.previous.contains(hash, previous_key)) return false;
  // Full under traffic: the next generation fills as fast, so it keeps the memory.
  if (hashlist.current.size() >= hashlist.max_entries() / 2) {
    if (hashlist.current.contains(hash, current_key)) return false;
    hashlist.rotate(/*keep_memory=*/true);
    return hashlist.current.insert(hash);  // a fresh generation, with a key of its own
  }
  // One probe of the current generation both looks the hash up and places it.
  return hashlist.current.insert(hash, current_key);
}

bool context_may_repeat(PacketContext context) {
  switch (context) {
    case PacketContext::Resource:
    case PacketContext::ResourceReq:
    case PacketContext::ResourcePrf:
    case PacketContext::CacheRequest:
    case PacketContext::Channel:
    case PacketContext::Keepalive:
      return true;
    default:
      return false;
  }
}

bool has_local_client(const TransportState& state) {
  return std::any_of(state.interfaces.begin(), state.interfaces.end(),
                     [](const auto& kv) { return kv.second.role == InterfaceRole::LocalClient; });
}

bool is_local_client(const TransportState& state, uint64_t interface_id) {
  auto it = state.interfaces.find(interface_id);
  return it != state.interfaces.end() && it->second.role == InterfaceRole::LocalClient;
}

LocalClientFlags local_client_flags(const TransportState& state, const ReceivedPacket& packet, const PathEntry* path) {
  LocalClientFlags flags;
  flags.from_local_client = is_local_client(state, packet.interface_id);
  if (path) flags.path_is_local = is_local_client(state, path->interface_id);
  // Without local clients no entry can say so, and the lookup is a miss in a table that
  // can outgrow the cache: a transport node forwarding a flood would pay it per packet.
  if (!has_local_client(state)) return flags;
  if (auto reverse = state.reverse_table.find(packet.header.dest_hash)) {
    flags.reverse_to_local_client = is_local_client(state, reverse->receiving_interface);
  }
  return flags;
}

}  // namespace rns::transport
