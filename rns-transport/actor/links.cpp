// Link requests and the link table: local delivery of link requests, their forwarding with a
// new link-table entry, and the carrying of every later packet of a relayed link.

#include <algorithm>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "rns-transport/actor/data.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/links.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/transmit.hpp"

namespace rns::transport {

namespace {

// Multiplied by the path's hop count, taken as at least one: a path of 3 hops gives 180 seconds.
constexpr double kProofTimeoutPerHop = 60.0;  // seconds

using wire::HeaderType;

// A Header2 request is ours only when it names this node as its transport.
bool is_for_local_destination(const TransportState& state, const wire::PacketHeader& header) {
  if (!state.local_destinations.contains(header.dest_hash)) return false;
  if (header.header_type == HeaderType::Header1) return true;
  // The null test matters when this node has no transport identity: two empty optionals compare
  // equal, so a header without a transport_id would otherwise match.
  return state.transport_identity_hash && header.transport_id == state.transport_identity_hash;
}

void deliver_link_request(TransportState& state, const ReceivedPacket& packet) {
  auto channel = state.destination_channels.find(packet.header.dest_hash);
  // Without a channel the request ends here unlogged; the caller does not go on to forward it.
  if (channel == state.destination_channels.end()) return;
  if (auto err = send_destination_event(state, channel->second, LinkRequest{packet.raw, packet.interface_id})) {
    BASE_LOG(error, kInboundTarget, "failed to deliver LinkRequest; link establishment will fail",
             {"dest", hex(packet.header.dest_hash)}, {"drops", state.dropped_events}, {"err", err->message()});
  }
}

// Seconds the request takes to cross the interface; 0 when the interface is not registered.
double airtime_seconds(const TransportState& state, uint64_t interface_id, size_t length) {
  auto it = state.interfaces.find(interface_id);
  if (it == state.interfaces.end()) return 0.0;
  // 99 bytes at 10,000 bits per second give 99 * 8 / 10000 = 0.0792 seconds. The floor of 1 avoids
  // dividing by a zero bitrate.
  return static_cast<double>(length) * 8.0 / static_cast<double>(std::max<uint64_t>(it->second.bitrate, 1));
}

void forward_link_request(TransportState& state, const ReceivedPacket& packet) {
  const Hash16& dest = packet.header.dest_hash;
  // One clock reading serves the lookup, the renewal and the times in the link entry. With a
  // second lookup at a later reading the path could expire in between, leaving a request sent but
  // not recorded.
  const double now = now_timestamp(state);
  PathEntry* live = lookup_live_path(state, dest, now);
  if (!live) return;
  const PathEntry& path = *live;
  auto forwarded = forward_via_path(state, packet, path, forward_sides(local_client_flags(state, packet, live)));
  if (!forwarded) return;
  const double airtime = airtime_seconds(state, forwarded->interface_id, packet.raw.size());
  // Moves the bytes out of forwarded, so from here on only its interface_id is read.
  send_to_interface(state, forwarded->interface_id, std::move(forwarded->raw));
  // Changes the entry that path also refers to; its hops and next_hop are still read below.
  renew_path(*live, now);

  // Taken from the packet as received, not as forwarded. Later packets of the link carry this id
  // as their destination hash, which is how transport_link_packet finds the entry.
  const Hash16 link_id = wire::link_id_from_packet(packet.raw, packet.header.header_type);
  LinkEntry entry;
  entry.destination_hash = dest;
  entry.timestamp = now;
  entry.outbound_interface = forwarded->interface_id;
  // For 3 hops and 0.0792 seconds of airtime the deadline is now + 180.0792. A path of 0 hops
  // still gets 60 seconds.
  entry.proof_deadline = now + kProofTimeoutPerHop * std::max<uint8_t>(path.hops, 1) + airtime;
  entry.receiving_interface = packet.interface_id;
  entry.remaining_hops = path.hops;
  // The pipeline has already adjusted this count: a request received from the network with 0 hops
  // is stored as 1. link_direction compares counts adjusted in the same way.
  entry.taken_hops = packet.header.hops;
  entry.next_hop = path.next_hop;
  entry.validated = false;
  state.link_table.insert_or_assign(link_id, entry);

  BASE_LOG(debug, kInboundTarget, "link table relay entry created", {"link_id", hex(link_id)}, {"dest", hex(dest)},
           {"receiving", packet.interface_id}, {"outbound", forwarded->interface_id}, {"remaining_hops", path.hops});
  BASE_LOG(trace, kInboundTarget, "link request forwarded", {"dest", hex(dest)}, {"via_interface", forwarded->interface_id});
}

// What becomes of a packet of a relayed link.
struct LinkHop {
  enum class Verdict { Carry, Refuse, OffPath };
  Verdict verdict = Verdict::Refuse;  // Refuse consumes the packet, OffPath leaves it to others
  uint64_t send_on = 0;
  uint8_t hops = 0;  // the accepted hop value
};

// Each side of the link has its own accepted hop count. With taken_hops 1 and remaining_hops 3, a
// packet on the receiving interface passes with 1 and leaves on the outbound one, while a packet
// on the outbound interface passes with 3 and leaves on the receiving one. A bare return {}
// refuses, as that is the default verdict.
LinkHop link_direction(const LinkEntry& entry, const Hash16& link_id, uint64_t arrived_on, uint8_t hops) {
  using Verdict = LinkHop::Verdict;
  // When both sides share one interface, the arrival interface cannot tell the direction, so
  // either count is accepted and the packet goes out on that same interface.
  if (entry.receiving_interface == entry.outbound_interface) {
    if (hops == entry.remaining_hops || hops == entry.taken_hops)
      return {Verdict::Carry, entry.outbound_interface, hops};
    BASE_LOG(trace, kInboundTarget, "link packet hop mismatch, not transporting", {"link_id", hex(link_id)},
             {"actual_hops", hops}, {"remaining_hops", entry.remaining_hops}, {"taken_hops", entry.taken_hops});
    return {};
  }
  if (arrived_on == entry.receiving_interface) {
    if (hops == entry.taken_hops) return {Verdict::Carry, entry.outbound_interface, hops};
    BASE_LOG(trace, kInboundTarget, "link packet initiator-side hop mismatch, not transporting", {"link_id", hex(link_id)},
             {"actual_hops", hops}, {"expected_hops", entry.taken_hops});
    return {};
  }
  if (arrived_on == entry.outbound_interface) {
    if (hops == entry.remaining_hops) return {Verdict::Carry, entry.receiving_interface, hops};
    BASE_LOG(trace, kInboundTarget, "link packet destination-side hop mismatch, not transporting", {"link_id", hex(link_id)},
             {"actual_hops", hops}, {"expected_hops", entry.remaining_hops});
    return {};
  }
  BASE_LOG(warn, kInboundTarget, "link packet arrived on interface outside link table path, not transporting",
           {"link_id", hex(link_id)}, {"interface_id", arrived_on}, {"receiving_interface", entry.receiving_interface},
           {"outbound_interface", entry.outbound_interface});
  return {Verdict::OffPath, 0, 0};
}

}  // namespace

void process_link_request(TransportState& state, const ReceivedPacket& packet) {
  // A registered destination can still fail this test, when a Header2 request names another node;
  // that request goes to forwarding.
  if (is_for_local_destination(state, packet.header)) {
    deliver_link_request(state, packet);
    return;
  }
  forward_link_request(state, packet);
}

bool transport_link_packet(TransportState& state, const ReceivedPacket& packet, std::string_view packet_kind) {
  const wire::PacketHeader& header = packet.header;
  const Hash16& link_id = header.dest_hash;
  // A link id registered as a local destination ends at this node, so its packets are left for
  // local delivery.
  if (header.destination_type != wire::DestinationType::LINK || state.local_destinations.contains(link_id)) {
    return false;
  }
  auto it = state.link_table.find(link_id);
  if (it == state.link_table.end()) return false;
  LinkEntry& entry = it->second;

  const bool from_local_client = is_local_client(state, packet.interface_id);
  const bool receiving_is_local = is_local_client(state, entry.receiving_interface);
  const bool outbound_is_local = is_local_client(state, entry.outbound_interface);
  // With transport disabled, a link is still carried if the sender or either of its two interfaces
  // is a local client.
  if (!from_local_client && !receiving_is_local && !outbound_is_local && !state.transport_enabled) return false;

  const LinkHop hop = link_direction(entry, link_id, packet.interface_id, header.hops);
  // Refuse returns true, so the packet stops here; OffPath returns false, so the caller can still
  // route it.
  if (hop.verdict != LinkHop::Verdict::Carry) return hop.verdict == LinkHop::Verdict::Refuse;

  // The hash is recorded only after the direction check, so a copy refused for its hop count does
  // not block a later copy that fits. Repeatable contexts skip the insertion altogether.
  if (!context_may_repeat(header.context) && !hashlist_insert_if_new(state.packet_hashlist, packet.packet_hash)) {
    BASE_LOG(trace, kInboundTarget, "duplicate link-table packet dropped after claim", {"link_id", hex(link_id)},
             {"packet_kind", packet_kind});
    return true;
  }
  base::ByteVec out = packet.raw.to_vec();
  const bool both_local = receiving_is_local && outbound_is_local;
  // Byte 1 is the hop count. For a packet from a local client a nonzero local_hops_delta replaces
  // it: with a delta of 4, an accepted count of 0 leaves as 4. Between two local clients the
  // accepted count stays.
  out[1] = from_local_client && state.local_hops_delta != 0 && !both_local ? state.local_hops_delta : hop.hops;

  // Reached only by packets that are carried, so refused and duplicate ones do not refresh the
  // entry.
  entry.timestamp = now_timestamp(state);
  send_to_interface(state, hop.send_on, out);
  BASE_LOG(trace, kInboundTarget, "link packet routed via link table", {"link_id", hex(link_id)},
           {"via_interface", hop.send_on}, {"hops", out[1]}, {"packet_kind", packet_kind});
  return true;
}

}  // namespace rns::transport
