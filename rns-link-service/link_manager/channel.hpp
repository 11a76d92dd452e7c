#pragma once
// Channel packets on a manager's links and the proofs of packets the manager sent.

#include "base/bytes.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-wire/packet.hpp"

namespace rns::link_service {

// A channel packet: proven and delivered to the owner only once the owner has room for it.
void handle_link_channel_packet(LinkManager& manager, const Hash16& link_id, const base::Bytes& raw,
                                const wire::ParsedHeader& parsed);

// A proof addressed to a link: a channel delivery, or a proof for the owner.
void handle_link_packet_proof(LinkManager& manager, const Hash16& link_id, ByteSpan payload);

// The link's channel, created on first use; nothing before the link has a session key.
protocol::Channel* ensure_link_channel(LinkEntry& entry);

}  // namespace rns::link_service
