// Proofs travel back the way their packets came: link proofs along the link table (after a
// signature check), other proofs to their receipts, through the link table or back along
// the reverse table, and otherwise to the local link they belong to.

#include <algorithm>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/links.hpp"
#include "rns-transport/actor/proofs.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/receipt_table.hpp"
#include "rns-transport/actor/transmit.hpp"
#include "rns-wire/receipt.hpp"

namespace rns::transport {

namespace {

constexpr size_t kLinkProofLength = 96;          // signature (64) | responder's X25519 key (32)
constexpr size_t kLinkProofWithSignalling = 99;  // ... | 3 signalling bytes
constexpr size_t kSignatureLength = 64;
constexpr size_t kPacketHashLength = 32;

// Whether the link proof's signature was made by the link's destination. Logs the refusal.
bool link_proof_signed_by_destination(const TransportState& state, const Hash16& link_id, const Hash16& destination,
                                      base::ByteSpan payload) {
  auto known = state.known_destinations.find(destination);
  if (known == state.known_destinations.end() || !known->second.public_key) {
    BASE_LOG(warn, kInboundTarget, "link request proof has no known destination identity, not transporting",
             {"link_id", hex(link_id)}, {"destination", hex(destination)});
    return false;
  }
  crypto::Key32 signing_key;
  std::copy(known->second.public_key->begin() + 32, known->second.public_key->end(), signing_key.begin());
  if (!crypto::ed25519_public_key_valid(signing_key)) {
    BASE_LOG(warn, kInboundTarget, "link request proof destination identity is invalid, not transporting",
             {"link_id", hex(link_id)}, {"destination", hex(destination)},
             {"error", crypto::KeyError{crypto::KeyError::Kind::InvalidPublicKey}.message()});
    return false;
  }

  base::ByteVec signed_data;
  signed_data.reserve(link_id.size() + 32 + signing_key.size() + 3);
  base::append(signed_data, link_id);
  base::append(signed_data, payload.subspan(kSignatureLength, 32));
  base::append(signed_data, signing_key);
  base::append(signed_data, payload.subspan(kLinkProofLength));
  crypto::Signature signature;
  std::copy_n(payload.begin(), signature.size(), signature.begin());
  if (!crypto::ed25519_verify(signing_key, signed_data, signature)) {
    BASE_LOG(warn, kInboundTarget, "invalid link request proof signature, not transporting", {"link_id", hex(link_id)},
             {"destination", hex(destination)});
    return false;
  }
  return true;
}

enum class Relay { Done, NotRelayed };

// Relays a link proof towards the link's initiator. NotRelayed leaves it to a local pending link.
Relay relay_link_proof(TransportState& state, const ReceivedPacket& packet, bool from_local_client) {
  const Hash16& link_id = packet.header.dest_hash;
  auto it = state.link_table.find(link_id);
  if (it == state.link_table.end()) return Relay::NotRelayed;
  LinkEntry& entry = it->second;
  const bool receiving_is_local = is_local_client(state, entry.receiving_interface);
  const bool outbound_is_local = is_local_client(state, entry.outbound_interface);
  if (!receiving_is_local && !outbound_is_local && !state.transport_enabled && !from_local_client) {
    return Relay::NotRelayed;
  }
  if (packet.header.hops != entry.remaining_hops) {
    BASE_LOG(warn, kInboundTarget, "link proof hop mismatch, not transporting", {"link_id", hex(link_id)},
             {"expected_hops", entry.remaining_hops}, {"actual_hops", packet.header.hops});
    return Relay::NotRelayed;
  }
  if (packet.interface_id != entry.outbound_interface) {
    BASE_LOG(warn, kInboundTarget, "link proof received on wrong interface, not transporting", {"link_id", hex(link_id)},
             {"expected_interface", entry.outbound_interface}, {"actual_interface", packet.interface_id});
    return Relay::NotRelayed;
  }
  const base::ByteSpan payload = packet.payload();
  if (payload.size() != kLinkProofLength && payload.size() != kLinkProofWithSignalling) {
    BASE_LOG(warn, kInboundTarget, "malformed link request proof length, not transporting", {"link_id", hex(link_id)},
             {"proof_len", payload.size()});
    return Relay::Done;
  }
  if (!link_proof_signed_by_destination(state, link_id, entry.destination_hash, payload)) return Relay::Done;
  if (!hashlist_insert_if_new(state.packet_hashlist, packet.packet_hash)) {
    BASE_LOG(trace, kInboundTarget, "duplicate LRPROOF dropped after link-table claim", {"link_id", hex(link_id)});
    return Relay::Done;
  }

  base::ByteVec out = packet.raw.to_vec();
  const bool both_local = receiving_is_local && outbound_is_local;
  out[1] =
      from_local_client && state.local_hops_delta != 0 && !both_local ? state.local_hops_delta : entry.remaining_hops;
  entry.validated = true;
  const Hash16 destination = entry.destination_hash;
  const uint64_t via = entry.receiving_interface;
  send_to_interface(state, via, out);
  if (!state.connected_to_shared_instance) {
    if (auto known = state.known_destinations.find(destination); known != state.known_destinations.end()) {
      known->second.last_used = now_timestamp(state);
    }
    state.routing_state_dirty = true;
  }
  BASE_LOG(debug, kInboundTarget, "link proof (LRPROOF) routed via link table", {"link_id", hex(link_id)},
           {"via_interface", via}, {"hops", out[1]});
  return Relay::Done;
}

void offer_to_pending_link(TransportState& state, const ReceivedPacket& packet) {
  auto channel = state.destination_channels.find(packet.header.dest_hash);
  if (channel == state.destination_channels.end()) return;
  if (auto err = send_destination_event(state, channel->second, InboundPacket{packet.raw, packet.interface_id})) {
    BASE_LOG(warn, kInboundTarget, "failed to deliver LRPROOF to local pending link (channel full)",
             {"dest", hex(packet.header.dest_hash)}, {"drops", state.dropped_events}, {"err", err->message()});
    return;
  }
  hashlist_insert_if_new(state.packet_hashlist, packet.packet_hash);
}

void process_link_proof(TransportState& state, const ReceivedPacket& packet) {
  if (relay_link_proof(state, packet, is_local_client(state, packet.interface_id)) == Relay::Done) return;
  offer_to_pending_link(state, packet);
}

void announce_delivery(TransportState& state, const base::ByteVec& msg_id, const Hash16& truncated,
                       base::MonoDuration rtt) {
  BASE_LOG(debug, kInboundTarget, "delivery proof received for outbound message", {"msg_id", hex(msg_id)},
           {"trunc", hex(truncated)});
  for (const auto& [dest, channel] : state.destination_channels) {
    if (auto err = send_destination_event(state, channel, DeliveryProof{msg_id, rtt})) {
      BASE_LOG(error, kInboundTarget, "failed to deliver DeliveryProof; sender will not receive confirmation",
               {"dest", hex(dest)}, {"msg_id", hex(msg_id)}, {"drops", state.dropped_events}, {"err", err->message()});
    }
  }
}

// Whether the proof may resolve the receipt. One filed with the recipient's key takes only a
// proof made with it: the signature of the packet hash alone, or that hash and the signature.
bool proof_made_by_recipient(const ReceiptTable::Entry& entry, base::ByteSpan payload) {
  if (!entry.recipient_key) return true;
  const Hash32& packet_hash = entry.receipt.hash;
  base::ByteSpan signature_bytes;
  if (payload.size() == kSignatureLength) {
    signature_bytes = payload;
  } else if (payload.size() == kPacketHashLength + kSignatureLength &&
             std::equal(packet_hash.begin(), packet_hash.end(), payload.begin())) {
    signature_bytes = payload.subspan(kPacketHashLength);
  } else {
    return false;
  }
  crypto::Signature signature;
  std::copy(signature_bytes.begin(), signature_bytes.end(), signature.begin());
  return crypto::ed25519_verify(*entry.recipient_key, packet_hash, signature).has_value();
}

enum class ReceiptProof { NoReceipt, Resolved, Refused };

// Resolves the receipt of a packet this node sent with the proof. A refused proof leaves the
// receipt waiting for the real one or for its time-out.
ReceiptProof resolve_receipt(TransportState& state, const ReceivedPacket& packet) {
  const Hash16& truncated = packet.header.dest_hash;
  const ReceiptTable::Entry* filed = state.receipts.find(truncated);
  if (filed == nullptr) return ReceiptProof::NoReceipt;
  if (!proof_made_by_recipient(*filed, packet.payload())) {
    BASE_LOG(debug, kInboundTarget, "delivery proof not made by the recipient, dropped", {"trunc", hex(truncated)},
             {"proof_len", packet.payload().size()});
    return ReceiptProof::Refused;
  }
  auto entry = state.receipts.extract(truncated);
  wire::PacketReceipt& receipt = entry->receipt;
  const base::MonoDuration rtt = wire::receipt_rtt(receipt).value_or(state.clock->now_mono() - receipt.sent_at);
  wire::receipt_mark_delivered(receipt, *state.clock);
  if (entry->message_id) announce_delivery(state, *entry->message_id, truncated, rtt);
  return ReceiptProof::Resolved;
}

// Sends a proof back along the reverse entry of its packet. False when it has to be offered
// to a local link instead. The entry stays until its time-out: anyone who saw the packet can
// send a proof of it, and an entry taken by a forgery would leave the real proof no way back.
// The sender checks the signature; a relay forwards each proof once per copy it receives.
bool route_back(TransportState& state, const ReceivedPacket& packet, const LocalClientFlags& flags) {
  if (!state.transport_enabled && !flags.from_local_client && !flags.reverse_to_local_client) return false;
  const std::optional<ReverseEntry> found = state.reverse_table.find(packet.header.dest_hash);
  if (!found) return false;
  const ReverseEntry& reverse = *found;
  if (reverse.outbound_interface != packet.interface_id) {
    BASE_LOG(debug, kInboundTarget, "proof arrived on wrong interface, not routing via reverse table",
             {"dest", hex(packet.header.dest_hash)}, {"expected", reverse.outbound_interface},
             {"actual", packet.interface_id});
    return false;
  }
  base::ByteVec out = packet.raw.to_vec();
  out[1] = flags.from_local_client && !flags.reverse_to_local_client && state.local_hops_delta != 0
               ? state.local_hops_delta
               : packet.header.hops;
  send_to_interface(state, reverse.receiving_interface, out);
  BASE_LOG(trace, kInboundTarget, "proof routed via reverse table", {"dest", hex(packet.header.dest_hash)},
           {"via_interface", reverse.receiving_interface});
  return true;
}

void deliver_to_local_link(TransportState& state, const ReceivedPacket& packet) {
  auto channel = state.destination_channels.find(packet.header.dest_hash);
  if (channel == state.destination_channels.end()) return;
  if (auto err = send_destination_event(state, channel->second, InboundPacket{packet.raw, packet.interface_id})) {
    BASE_LOG(error, kInboundTarget, "failed to deliver link proof to local link", {"dest", hex(packet.header.dest_hash)},
             {"drops", state.dropped_events}, {"err", err->message()});
  }
}

}  // namespace

void process_proof(TransportState& state, const ReceivedPacket& packet) {
  if (packet.header.context == wire::PacketContext::Lrproof) {
    process_link_proof(state, packet);
    return;
  }
  if (resolve_receipt(state, packet) != ReceiptProof::NoReceipt) return;
  if (transport_link_packet(state, packet, "proof")) return;
  const PathEntry* path = lookup_live_path(state, packet.header.dest_hash);
  if (route_back(state, packet, local_client_flags(state, packet, path))) return;
  deliver_to_local_link(state, packet);
}

}  // namespace rns::transport
