/*
 * Applies what arrives on a delivery link to its session: the link proof, the proof of a delivered
 * packet, and the close. The handlers find the session by link id and change it only when the
 * input passes their checks. They report nothing themselves: the next poll_link_deliveries acts on
 * the new state and produces the events and outcomes.
 */
#include <algorithm>

#include "lxmf-core/delivery/link_delivery.hpp"
#include "rns-crypto/crypto.hpp"

namespace lxmf {
namespace {

constexpr size_t kLdProofLength = 32 + 64;

LinkDeliverySession* ld_find_session(LinkDeliveryManager& manager, const Hash16& link_id) {
  const auto found = manager.sessions.find(link_id);
  return found == manager.sessions.end() ? nullptr : &found->second;
}

}  // namespace

bool handle_delivery_link_proof(LinkDeliveryManager& manager, const Hash16& link_id, ByteSpan payload,
                                const rns::crypto::Key32& destination_signing_key) {
  LinkDeliverySession* session = ld_find_session(manager, link_id);
  // A repeated link proof finds the session past Establishing and is turned away, so it cannot set
  // a later state back to Identifying.
  if (!session || session->state != DeliveryState::Establishing) return false;
  auto rtt = rns::link::validate_link_proof(session->link, payload, destination_signing_key,
                                            manager.clock->now_mono());
  // A proof the destination did not make is ignored: the session waits for the real one until
  // its establishment time-out.
  if (!rtt) return false;
  send_link_packet(manager.transport_sender, link_id,
                   delivery_link_header(link_id, rns::wire::PacketType::DATA, rns::wire::PacketContext::Lrrtt), *rtt);
  session->state = DeliveryState::Identifying;
  return true;
}

bool handle_delivery_proof(LinkDeliveryManager& manager, const Hash16& link_id, ByteSpan proof) {
  LinkDeliverySession* session = ld_find_session(manager, link_id);
  if (!session || session->state != DeliveryState::AwaitingProof || !session->pending_proof) return false;
  if (proof.size() < kLdProofLength) return false;
  const ByteSpan proved = proof.first(32);
  // The signature covers just these 32 bytes, so they must match the awaited ones; a validly
  // signed proof of something else stops here.
  if (!std::ranges::equal(proved, *session->pending_proof)) return false;
  const auto& key = session->link.peer_ed25519_public;
  if (!key) return false;
  rns::crypto::Signature signature;
  std::ranges::copy(proof.subspan(32, 64), signature.begin());
  if (!rns::crypto::ed25519_verify(*key, proved, signature)) return false;
  session->state = DeliveryState::Complete;
  return true;
}

void handle_delivery_link_close(LinkDeliveryManager& manager, const Hash16& link_id,
                                std::optional<ByteSpan> payload) {
  LinkDeliverySession* session = ld_find_session(manager, link_id);
  if (!session) return;
  if (payload) {
    if (!rns::link::handle_link_close(session->link, *payload)) return;
  } else if (session->link.state != rns::link::LinkState::Closed) {
    rns::link::close_link(session->link, rns::link::LinkCloseReason::DestinationClosed);
  }
  // A delivery proved before the close still counts: the poll reports it, then returns the queue
  // because the link is closed.
  if (session->state == DeliveryState::Complete) return;
  // An Idle session has no message under way to fail, so it keeps its state.
  if (session->state != DeliveryState::Idle) {
    reset_session_transfer(*session);
    session->state = DeliveryState::Failed;
  }
  session->error = "link closed";
}

}  // namespace lxmf
