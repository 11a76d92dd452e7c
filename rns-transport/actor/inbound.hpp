#pragma once
// The inbound packet pipeline: every received frame (and every released held announce)
// passes process_inbound_packet on the actor's task, which checks it and hands it to the
// step of its packet type: announce.hpp, links.hpp, proofs.hpp and data.hpp.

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
  bool released_from_hold = false;  // an announce let out of its interface's ingress hold

  base::ByteSpan payload() const { return raw.span().subspan(header_len); }
};

// A frame's packet hash, worked out a few frames before its turn in a batch so that the
// duplicate filter's and the reverse table's memory for it is fetched meanwhile: in tables
// that have outgrown the cache, every lookup would otherwise wait on memory.
struct InboundAhead {
  Hash32 packet_hash{};
  bool hashed = false;  // false: the frame carries an access code, or its header did not parse
};
void look_ahead(const TransportState& state, const InboundFrame& frame, InboundAhead& ahead);

// Runs the whole receive pipeline for one frame; never fails (refusals are logged drops).
// `ahead`, when given, is what look_ahead found for this frame.
void process_inbound_packet(TransportState& state, InboundFrame frame, const InboundAhead* ahead = nullptr);

// True when `hash` was in neither generation (it is then added to `current`); false when known.
bool hashlist_insert_if_new(PacketHashlist& hashlist, const Hash32& hash);

// True for the contexts whose packets legitimately repeat (resource parts, cache requests,
// channel traffic, keep-alives): the duplicate filters let them through.
bool context_may_repeat(wire::PacketContext context);

// True when `interface_id` is registered with the role LocalClient.
bool is_local_client(const TransportState& state, uint64_t interface_id);
// Whether any registered interface is a local client of this shared instance.
bool has_local_client(const TransportState& state);

// Which ends of a received packet's way are LocalClient interfaces.
struct LocalClientFlags {
  bool from_local_client = false;        // the receiving interface
  bool path_is_local = false;            // the interface of the live path to the destination
  bool reverse_to_local_client = false;  // the receiving interface of the reverse entry keyed by the destination
};
// `path` is the live path to the packet's destination, as the caller looked it up (null: none).
LocalClientFlags local_client_flags(const TransportState& state, const ReceivedPacket& packet, const PathEntry* path);

}  // namespace rns::transport
