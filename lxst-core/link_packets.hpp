#pragma once
// LXST over a Reticulum link: every LXST packet is the encrypted payload of one DATA packet on
// the call's link, under the keys of the link handshake. Also the link's control packets
// (identify, close), the link effects of the call engine, and the telephony announce.

#include <expected>

#include "base/bytes.hpp"
#include "lxst-core/boundary_error.hpp"
#include "lxst-core/call_effect.hpp"
#include "lxst-core/telephony_error.hpp"
#include "lxst-core/telephony_state.hpp"
#include "rns-identity/identity.hpp"
#include "rns-link/link.hpp"
#include "rns-transport/commands.hpp"
#include "rns-wire/packet.hpp"

namespace lxst {

// A sealed link packet: header and ciphertext, its packet hash, and the link it is for.
struct OutboundLinkPacket {
  base::ByteVec raw;
  base::Hash32 packet_hash{};
  base::Hash16 link_id{};
};

// Encrypts a serialised LXST packet for an active link and puts the link DATA header before it.
std::expected<OutboundLinkPacket, ReticulumBoundaryError> seal_lxst_packet(const rns::link::Link& link,
                                                                           base::ByteSpan plaintext);

// Puts a built packet for `destination` into the transport inbox without waiting.
std::expected<void, base::ChannelError> queue_outbound(const rns::transport::TransportInbox& transport,
                                                       base::ByteVec raw, const base::Hash16& destination);
// "Reticulum transport queue is full" or "Reticulum transport queue is closed" for a refused put.
TelephonyError transport_queue_error(const base::ChannelError& error);

// Queues an already encrypted control payload (identify, close, RTT) on the link, without waiting.
std::expected<void, TelephonyError> send_link_packet(const rns::transport::TransportInbox& transport,
                                                     const base::Hash16& link_id, rns::wire::PacketContext context,
                                                     base::ByteSpan encrypted);

// Carries out a link effect of the call engine (send a signal, identify, close); other kinds do
// nothing here.
std::expected<void, TelephonyError> apply_link_effect(const rns::transport::TransportInbox& transport,
                                                      rns::link::Link& link, const rns::identity::Identity& identity,
                                                      const CallEffect& effect);

// Builds the announce of the node's "lxst.telephony" destination and queues it, without waiting.
std::expected<void, TelephonyError> announce_telephony(TelephonyState& state);

}  // namespace lxst
