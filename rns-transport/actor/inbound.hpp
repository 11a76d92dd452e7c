#pragma once
// The inbound packet pipeline: every received frame (and every released held announce)
// passes process_inbound_packet on the actor's task, which checks it and hands it to the
// step of its packet type: announces, link requests and proofs here, data in data.hpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "rns-transport/actor/state.hpp"
#include "rns-wire/packet.hpp"

namespace rns::transport {

// A packet past the common checks, as every per-type step sees it.
struct ReceivedPacket {
  base::Bytes raw;            // the whole packet without access code; its hops byte as received
  wire::PacketHeader header;  // hops already updated on receipt
  size_t header_len = 0;      // 19 or 35: where the payload starts
  Hash32 packet_hash{};       // computed once, over `raw`
  uint64_t interface_id = 0;  // the receiving interface

  base::ByteSpan payload() const { return raw.span().subspan(header_len); }
};

// Runs the whole receive pipeline for one frame; never fails (refusals are logged drops).
void process_inbound_packet(TransportState& state, InboundFrame frame);

// True when `hash` was in neither generation (it is then added to `current`); false when known.
bool hashlist_insert_if_new(PacketHashlist& hashlist, const Hash32& hash);

// True for the contexts whose packets legitimately repeat (resource parts, cache requests,
// channel traffic, keep-alives): the duplicate filters let them through.
bool context_may_repeat(wire::PacketContext context);

// True when `interface_id` is registered with the role LocalClient.
bool is_local_client(const TransportState& state, uint64_t interface_id);

// Which ends of a received packet's way are LocalClient interfaces.
struct LocalClientFlags {
  bool from_local_client = false;        // the receiving interface
  bool path_is_local = false;            // the interface of the live path to the destination
  bool reverse_to_local_client = false;  // the receiving interface of the reverse entry keyed by the destination
};
LocalClientFlags local_client_flags(const TransportState& state, const ReceivedPacket& packet);

// ---- Announces (announce.cpp) ----

// Validates a received announce and learns from it: path, rebroadcast, known destination,
// waiting requests, local clients and announce handlers.
void process_announce(TransportState& state, const ReceivedPacket& packet);

// The announce as this node rebroadcasts it: a Header2/TRANSPORT packet carrying the own
// transport id and `hops`; a plain copy when the header does not parse or there is no
// transport identity.
base::ByteVec build_rebroadcast_packet(const TransportState& state, base::ByteSpan raw, const Hash16& destination,
                                       uint8_t hops);

// The announce as a path response (context PathResponse); nothing when the header does not
// parse or carries 128 hops or more.
std::optional<base::ByteVec> build_path_response_packet(const TransportState& state, base::ByteSpan raw,
                                                        const Hash16& destination, uint8_t hops);

// Sends the rebroadcast form of an announce to every LocalClient interface but the receiving one.
void forward_announce_to_local_clients(TransportState& state, base::ByteSpan raw, const Hash16& destination,
                                       uint8_t hops, uint64_t receiving_interface);

// ---- Links (links.cpp) ----

// Delivers a link request to a local destination or forwards it along the path table,
// recording the link in the link table.
void process_link_request(TransportState& state, const ReceivedPacket& packet);

// Carries a packet addressed to a relayed link between the link's two interfaces. Returns
// whether the packet was consumed (carried or refused); `packet_kind` is logged.
bool transport_link_packet(TransportState& state, const ReceivedPacket& packet, std::string_view packet_kind);

// ---- Proofs (proofs.cpp) ----

// Relays link proofs, resolves receipts, routes proofs back along the reverse table and
// hands proofs of local links to them.
void process_proof(TransportState& state, const ReceivedPacket& packet);

}  // namespace rns::transport
