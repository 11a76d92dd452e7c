/*
 * Builds raw packets for scenario tests and reads headers, payloads and hashes back out of them.
 * The builders describe a Header1 header through header1, and packet_with packs it and appends the
 * payload. Addresses tie the packets together: a delivery proof goes to the truncated hash of the
 * packet it proves, and a link proof to the link id computed from the finished request. Where a
 * check here fails, the test is marked failed but the code runs on with an empty or shorter
 * result.
 */
#include "tests/harness/packets.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace rns::harness {

namespace {

base::ByteVec packet_with(const wire::PacketHeader& header, base::ByteSpan payload) {
  base::ByteVec raw = wire::pack_packet_header(header);
  base::append(raw, payload);
  return raw;
}

// Fields not set here, such as the hop count, keep the defaults of PacketHeader.
wire::PacketHeader header1(const base::Hash16& destination, wire::DestinationType type, wire::PacketType packet_type,
                           wire::PacketContext context) {
  wire::PacketHeader header;
  header.header_type = wire::HeaderType::Header1;
  header.transport_type = wire::TransportType::BROADCAST;
  header.destination_type = type;
  header.packet_type = packet_type;
  header.context = context;
  header.dest_hash = destination;
  return header;
}

}  // namespace

base::ByteVec data_packet(const base::Hash16& destination, base::ByteSpan payload, wire::DestinationType type,
                          wire::PacketContext context) {
  return packet_with(header1(destination, type, wire::PacketType::DATA, context), payload);
}

base::Hash32 hash_of(base::ByteSpan packet) {
  auto parsed = wire::parse_packet_header(packet);
  EXPECT_TRUE(parsed) << "hash_of needs a packet with a header";
  // EXPECT_TRUE records the failure without leaving the function, so this return is what keeps the
  // empty result from being read.
  if (!parsed) return {};
  return wire::packet_hash(packet, parsed->header.header_type);
}

base::Hash16 truncated_hash_of(base::ByteSpan packet) {
  const base::Hash32 full = hash_of(packet);
  base::Hash16 truncated;
  // Copies the first 16 of the 32 bytes.
  std::copy_n(full.begin(), truncated.size(), truncated.begin());
  return truncated;
}

base::ByteVec proof_packet(base::ByteSpan proven, const identity::Identity& signer) {
  const base::Hash32 hash = hash_of(proven);
  auto signature = identity::identity_sign(signer, hash);
  EXPECT_TRUE(signature) << "the signer cannot sign";
  // The payload carries all 32 bytes of the hash, while the address below holds only the first 16.
  base::ByteVec payload(hash.begin(), hash.end());
  if (signature) base::append(payload, *signature);
  return packet_with(header1(truncated_hash_of(proven), wire::DestinationType::SINGLE, wire::PacketType::PROOF,
                             wire::PacketContext::None),
                     payload);
}

LinkRequestPacket link_request_packet(const base::Hash16& destination, const identity::Identity& initiator) {
  const auto& keys = initiator.public_key();  // X25519 | Ed25519
  LinkRequestPacket request;
  request.raw = packet_with(
      header1(destination, wire::DestinationType::SINGLE, wire::PacketType::LINKREQUEST, wire::PacketContext::None),
      keys);
  // The id is derived from the packed bytes, so the request must be complete first; changing `raw`
  // later could leave the id stale.
  request.link_id = wire::link_id_from_packet(request.raw, wire::HeaderType::Header1);
  return request;
}

base::ByteVec link_proof_packet(const base::Hash16& link_id, const identity::Identity& responder,
                                const crypto::Key32& responder_x25519_public) {
  const crypto::Key32 ed25519_public = responder.ed25519_public();
  // The order of these parts is what the signature covers, so a verifier must join them the same
  // way. The Ed25519 key is signed but not sent: the payload holds only the signature and the
  // X25519 key, and the verifier has to know the other one already.
  base::ByteVec signed_data(link_id.begin(), link_id.end());
  base::append(signed_data, responder_x25519_public);
  base::append(signed_data, ed25519_public);
  auto signature = identity::identity_sign(responder, signed_data);
  EXPECT_TRUE(signature) << "the responder cannot sign";
  base::ByteVec payload;
  if (signature) base::append(payload, *signature);
  base::append(payload, responder_x25519_public);
  return packet_with(
      header1(link_id, wire::DestinationType::LINK, wire::PacketType::PROOF, wire::PacketContext::Lrproof), payload);
}

wire::PacketHeader header_of(base::ByteSpan packet) {
  auto parsed = wire::parse_packet_header(packet);
  EXPECT_TRUE(parsed) << "malformed frame of " << packet.size() << " bytes";
  return parsed ? parsed->header : wire::PacketHeader{};
}

// Returns a view into the caller's bytes, which must outlive it. A malformed packet gives an empty
// span without failing the test, just as a packet with no payload does; header_of is the call that
// reports it.
base::ByteSpan payload_of(base::ByteSpan packet) {
  auto parsed = wire::parse_packet_header(packet);
  if (!parsed) return {};
  return packet.subspan(parsed->header_len);
}

}  // namespace rns::harness
