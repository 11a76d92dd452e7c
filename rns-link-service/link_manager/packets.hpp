#pragma once
// Packets that arrive for a link manager's links, and the send step of every link packet.

#include <optional>

#include "base/bytes.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-wire/packet.hpp"

namespace rns::link_service {

// Parses a packet of the destination's channel and hands it to its link's handler.
void handle_inbound_link_packet(LinkManager& manager, const base::Bytes& raw);

// Header type 1 link packet: flags for LINK and `type`, hops 0, the link id, the context.
ByteVec build_link_packet(const Hash16& link_id, wire::PacketType type, wire::PacketContext context,
                          ByteSpan payload);

// Queues a built link packet on the interface its link came in on; a full inbox drops it.
void queue_link_packet(const LinkManager& manager, const LinkEntry& entry, base::Bytes raw);

// Sends a link packet and counts it (tx counters, last_outbound); gives the raw packet.
base::Bytes send_link_packet(LinkManager& manager, LinkEntry& entry, wire::PacketType type,
                             wire::PacketContext context, ByteSpan payload);

// Marks inbound traffic: last_inbound, Stale back to Active, rx counters.
void note_inbound(LinkEntry& entry, size_t data_len, base::MonoInstant now);

// The 96-byte proof of a received packet, signed with the destination's key (the signing key,
// else the proof identity); nothing when the link is neither Active nor Stale or none signs.
std::optional<ByteVec> prove_link_packet(const LinkManager& manager, const link::Link& link,
                                         const Hash32& packet_hash);

}  // namespace rns::link_service
