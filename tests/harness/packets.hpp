#pragma once
// Packets that scenario tests put on the network themselves: data, delivery proofs, link
// requests and link proofs, built the way the protocol layers above the transport build them.

#include <cstdint>

#include "base/bytes.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/identity.hpp"
#include "rns-wire/packet.hpp"

namespace rns::harness {

// A Header1 DATA packet (hops 0) for `destination`.
base::ByteVec data_packet(const base::Hash16& destination, base::ByteSpan payload,
                          wire::DestinationType type = wire::DestinationType::SINGLE,
                          wire::PacketContext context = wire::PacketContext::None);

// The packet hash of a complete packet (Header1 or Header2).
base::Hash32 hash_of(base::ByteSpan packet);
// Its first 16 bytes: what a proof of the packet is addressed to.
base::Hash16 truncated_hash_of(base::ByteSpan packet);

// The delivery proof of `proven` (a packet as received), signed by the receiving destination's
// identity: addressed to its truncated packet hash, payload = packet hash | signature.
base::ByteVec proof_packet(base::ByteSpan proven, const identity::Identity& signer);

struct LinkRequestPacket {
  base::ByteVec raw;
  base::Hash16 link_id{};
};

// A link request to `destination` carrying an initiator's X25519 and Ed25519 public keys.
LinkRequestPacket link_request_packet(const base::Hash16& destination, const identity::Identity& initiator);

// The responder's link proof (LRPROOF): signature by `responder` over
// link id | responder X25519 key | responder's Ed25519 public key, then that X25519 key.
base::ByteVec link_proof_packet(const base::Hash16& link_id, const identity::Identity& responder,
                                const crypto::Key32& responder_x25519_public);

// The header of a frame without access code; fails the test on a malformed frame.
wire::PacketHeader header_of(base::ByteSpan packet);
// The bytes after the header.
base::ByteSpan payload_of(base::ByteSpan packet);

}  // namespace rns::harness
