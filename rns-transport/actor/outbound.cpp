#include "rns-transport/actor/outbound.hpp"

#include <string>
#include <vector>

#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-transport/actor/data.hpp"
#include "rns-transport/actor/held_releases.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/transmit.hpp"
#include "rns-wire/packet.hpp"

namespace rns::transport {

namespace {

constexpr base::MonoDuration kReceiptTimeout = std::chrono::seconds(180);
constexpr double kPathRequestInterval = 20.0;  // seconds before asking again for the same path
constexpr size_t kTagLength = 16;

using wire::DestinationType;
using wire::HeaderType;
using wire::PacketType;

// Counts the packet, parses it and remembers its hash so its echo is seen as a duplicate.
std::optional<wire::ParsedHeader> begin_outbound(TransportState& state, base::ByteSpan raw, Hash32& hash) {
  count_outbound_bytes(state.interface_traffic, raw.size());
  auto parsed = wire::parse_packet_header(raw);
  if (!parsed) return std::nullopt;
  hash = wire::packet_hash(raw, parsed->header.header_type);
  hashlist_insert_if_new(state.packet_hashlist, hash);
  return *parsed;
}

void create_receipt_once(TransportState& state, const Hash32& hash) {
  Hash16 truncated;
  std::copy_n(hash.begin(), truncated.size(), truncated.begin());
  if (state.receipts.contains(truncated)) return;
  wire::PacketReceipt receipt;
  receipt.hash = hash;
  receipt.truncated_hash = truncated;
  receipt.sent_at = state.clock->now_mono();
  receipt.timeout = kReceiptTimeout;
  receipt.status = wire::ReceiptStatus::Sent;
  state.receipts.insert_or_assign(truncated, std::move(receipt));
  BASE_LOG(trace, kOutboundTarget, "generated receipt for outbound packet", {"trunc", hex(truncated)});
}

void route_via_path(TransportState& state, const OutboundPacket& packet, const wire::ParsedHeader& parsed,
                    PathEntry& path, double now) {
  const wire::PacketHeader& header = parsed.header;
  // Every outbound packet passes here: the names are looked up and formatted only when logged.
  const auto name = [&]() -> std::string {
    auto iface = state.interfaces.find(path.interface_id);
    return iface == state.interfaces.end() ? "unknown" : iface->second.name;
  };
  if (path.next_hop) {
    BASE_LOG(debug, kOutboundTarget, "outbound: routed via path", {"dest", hex(packet.destination_hash)},
             {"interface_id", path.interface_id}, {"interface_name", name()}, {"hops", path.hops},
             {"next_hop", hex(*path.next_hop)});
  } else {
    BASE_LOG(debug, kOutboundTarget, "outbound: routed via path", {"dest", hex(packet.destination_hash)},
             {"interface_id", path.interface_id}, {"interface_name", name()}, {"hops", path.hops});
  }

  const bool delta =
      local_hops_rewrite_applies(state, header.destination_type, header.hops, path.interface_id);
  if (path.next_hop && header.header_type == HeaderType::Header1) {
    wire::PacketHeader wrapped = header;
    wrapped.header_type = HeaderType::Header2;
    wrapped.transport_type = wire::TransportType::TRANSPORT;
    wrapped.transport_id = *path.next_hop;
    wrapped.hops = delta ? state.local_hops_delta : header.hops;
    base::ByteVec out = wire::pack_packet_header(wrapped);
    base::append(out, packet.raw.span().subspan(parsed.header_len));
    BASE_LOG(debug, kOutboundTarget, "outbound: wrapped Header1 -> Header2 for transport",
             {"original_len", packet.raw.size()}, {"new_len", out.size()},
             {"transport_id", hex(*path.next_hop)});
    send_to_interface(state, path.interface_id, base::Bytes(std::move(out)));
  } else if (delta) {
    send_to_interface(state, path.interface_id, base::Bytes(rewrite_local_hops(state, packet.raw, parsed, false)));
  } else {
    send_to_interface(state, path.interface_id, packet.raw);
  }
  renew_path(path, now);
}

void broadcast_without_path(TransportState& state, const OutboundPacket& packet, const wire::PacketHeader& header,
                            double now) {
  std::string names = "[";
  for (const auto& [id, iface] : state.interfaces) {
    if (!iface.outbound) continue;
    if (names.size() > 1) names += ", ";
    names += iface.name;
  }
  names += "]";
  BASE_LOG(debug, kOutboundTarget, "outbound: no path, broadcasting", {"dest", hex(packet.destination_hash)},
           {"broadcast_to", names});
  broadcast_on_interfaces(state, packet.raw);

  // A link id is never announced: asking for its path would only repeat every 20 s.
  if (header.packet_type == PacketType::PROOF || header.destination_type == DestinationType::LINK) return;
  auto asked = state.path_request_times.find(packet.destination_hash);
  if (asked != state.path_request_times.end() && now - asked->second < kPathRequestInterval) return;
  issue_path_request(state, packet.destination_hash);
}

void announce_fan_out(TransportState& state, const OutboundPacket& packet, const wire::ParsedHeader& parsed) {
  const wire::PacketHeader& header = parsed.header;
  std::vector<uint64_t> allowed;
  for (const auto& [id, iface] : state.interfaces) {
    if (may_broadcast_announce(state, id, header.dest_hash, std::nullopt)) allowed.push_back(id);
  }
  const bool wrap = header.header_type == HeaderType::Header1;
  for (uint64_t id : allowed) {
    if (local_hops_rewrite_applies(state, header.destination_type, header.hops, id)) {
      send_to_interface(state, id, rewrite_local_hops(state, packet.raw, parsed, wrap));
    } else {
      send_to_interface(state, id, packet.raw);
    }
    note_announce_sent(state, id);
  }
}

// Whether a recursive request must stay off the interface; logs why.
bool recursive_request_held_back(TransportState& state, InterfaceHandle& iface, const Hash16& destination,
                                 size_t packet_len) {
  IngressControl& ic = iface.ingress;
  const std::string dest = hex(destination);
  if (ic.egress_control &&
      timestamp_rate(ic.path_request_sends, state.clock->now_mono(), 1) > ic.ec_pr_freq &&
      ic.path_request_sends.size() > 5) {
    BASE_LOG(trace, kOutboundTarget, "skipping recursive path request — egress PR limit active", {"dest", dest},
             {"interface_id", iface.id});
    return true;
  }
  if (!iface.announce_queue.empty()) {
    BASE_LOG(trace, kOutboundTarget, "skipping recursive path request — announce queue is not empty", {"dest", dest},
             {"interface_id", iface.id});
    return true;
  }
  const double now = now_timestamp(state);
  if (iface.announce_allowed_at > now) {
    BASE_LOG(trace, kOutboundTarget, "skipping recursive path request — announce cap window active", {"dest", dest},
             {"interface_id", iface.id});
    return true;
  }
  const double bitrate = static_cast<double>(std::max<uint64_t>(iface.bitrate, 1));
  iface.announce_allowed_at =
      now + (static_cast<double>(packet_len) * 8.0 / bitrate) / std::max(iface.announce_cap, 0.001);
  return false;
}

}  // namespace

void route_outbound(TransportState& state, const OutboundPacket& packet) {
  Hash32 hash{};
  auto parsed = begin_outbound(state, packet.raw, hash);
  if (!parsed) return;
  const wire::PacketHeader& header = parsed->header;
  if (header.packet_type == PacketType::DATA && header.destination_type != DestinationType::PLAIN) {
    create_receipt_once(state, hash);
  }
  const double now = now_timestamp(state);
  PathEntry* path = lookup_live_path(state, packet.destination_hash, now);
  // Emitted for every packet, so at debug rather than info.
  BASE_LOG(debug, kOutboundTarget, "outbound packet routing", {"pkt_type", wire::debug_name(header.packet_type)},
           {"dest", hex(packet.destination_hash)}, {"has_path", path != nullptr},
           {"num_interfaces", state.interfaces.size()});

  if (header.packet_type == PacketType::ANNOUNCE) {
    announce_fan_out(state, packet, *parsed);
  } else if (header.destination_type == DestinationType::GROUP ||
             header.destination_type == DestinationType::PLAIN) {
    broadcast_on_interfaces(state, packet.raw);
  } else if (path) {
    route_via_path(state, packet, *parsed, *path, now);
  } else {
    broadcast_without_path(state, packet, header, now);
  }
}

void send_attached(TransportState& state, const OutboundPacket& packet, uint64_t interface_id) {
  Hash32 hash{};
  auto parsed = begin_outbound(state, packet.raw, hash);
  if (!parsed) return;
  const wire::PacketHeader& header = parsed->header;
  const bool is_announce = header.packet_type == PacketType::ANNOUNCE;
  if (local_hops_rewrite_applies(state, header.destination_type, header.hops, interface_id)) {
    const bool wrap = is_announce && header.header_type == HeaderType::Header1;
    send_to_interface(state, interface_id, rewrite_local_hops(state, packet.raw, *parsed, wrap));
  } else {
    send_to_interface(state, interface_id, packet.raw);
  }
  if (is_announce) note_announce_sent(state, interface_id);
}

void issue_path_request(TransportState& state, const Hash16& destination) {
  const base::ByteVec tag = crypto::random_bytes(kTagLength);
  broadcast_path_request(state, destination, std::nullopt, base::ByteSpan(tag), false);
  note_own_path_request(state, destination);
  BASE_LOG(debug, kOutboundTarget, "path request broadcast", {"dest", hex(destination)});
}

void broadcast_path_request(TransportState& state, const Hash16& destination,
                            std::optional<uint64_t> excluded, std::optional<base::ByteSpan> tag,
                            bool recursive) {
  std::vector<uint64_t> ids;
  for (const auto& [id, iface] : state.interfaces) {
    if (iface.outbound && excluded != id) ids.push_back(id);
  }
  for (uint64_t id : ids) send_path_request(state, destination, id, tag, recursive);
}

void send_path_request(TransportState& state, const Hash16& destination, uint64_t interface_id,
                       std::optional<base::ByteSpan> tag, bool recursive) {
  base::ByteVec payload(destination.begin(), destination.end());
  if (state.transport_enabled && state.transport_identity_hash)
    base::append(payload, *state.transport_identity_hash);
  if (tag) {
    base::append(payload, tag->first(std::min(tag->size(), kTagLength)));
  } else {
    base::append(payload, crypto::random_bytes(kTagLength));
  }

  wire::PacketHeader header;
  header.header_type = HeaderType::Header1;
  header.transport_type = wire::TransportType::BROADCAST;
  header.destination_type = DestinationType::PLAIN;
  header.packet_type = PacketType::DATA;
  header.context = wire::PacketContext::None;
  header.dest_hash = path_request_destination();
  base::ByteVec packet = wire::pack_packet_header(header);
  base::append(packet, payload);

  auto iface = state.interfaces.find(interface_id);
  if (iface == state.interfaces.end() || !iface->second.outbound) return;
  if (recursive && recursive_request_held_back(state, iface->second, destination, packet.size())) return;
  send_to_interface(state, interface_id, packet);
  iface->second.ingress.path_request_sends.push(state.clock->now_mono());
  state.path_request_times.insert_or_assign(destination, now_timestamp(state));
}

const Hash16& path_request_destination() {
  static const Hash16 hash = identity::destination_hash("rnstransport.path.request", std::nullopt);
  return hash;
}

}  // namespace rns::transport
