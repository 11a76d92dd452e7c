#pragma once
// Routing of packets that this node's own components hand to the transport actor, and the
// path requests the actor sends when it lacks a path.

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

// Routes an `Outbound` packet: along a live path, by broadcast (asking for a path when there
// is none), or through the announce fan-out. Creates the receipt of a data packet.
void route_outbound(TransportState& state, const OutboundPacket& packet);

// Sends an `OutboundAttached` packet on the one interface its sender named.
void send_attached(TransportState& state, const OutboundPacket& packet, uint64_t interface_id);

// Asks every outbound interface for a path to `destination`, all requests with one fresh tag.
void issue_path_request(TransportState& state, const Hash16& destination);

// Sends one path request on every outbound interface in registry order, except `excluded`.
void broadcast_path_request(TransportState& state, const Hash16& destination,
                            std::optional<uint64_t> excluded, std::optional<base::ByteSpan> tag,
                            bool recursive);

// Sends one path request for `destination` on one interface (a fresh random tag when none is
// given) and records when it was sent.
void send_path_request(TransportState& state, const Hash16& destination, uint64_t interface_id,
                       std::optional<base::ByteSpan> tag, bool recursive);

// The hash of the well-known PLAIN destination "rnstransport.path.request".
const Hash16& path_request_destination();

}  // namespace rns::transport
