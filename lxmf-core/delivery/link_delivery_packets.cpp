/*
 * Turns resource actions into packets on a delivery link and into session states.
 * send_delivery_link_packet picks packet type and context, ld_send_on_link encrypts where asked
 * and counts the traffic, and send_link_packet joins header and payload for the transport. The
 * poll repeats this while the outcome is Sent, up to its limit per session. Teardown goes straight
 * to send_link_packet, so its close packet is not counted here.
 */
#include "lxmf-core/delivery/link_delivery.hpp"
#include "rns-link/key_derivation.hpp"

namespace lxmf {
namespace {

using rns::protocol::ResourceAction;
using rns::wire::PacketContext;
using rns::wire::PacketType;

constexpr std::string_view kLdKeysUnavailable = "link session keys are unavailable";
constexpr std::string_view kLdResourceCancelled = "resource transfer cancelled";

// A packet the session's link is to carry; `encrypt` when the payload is still plain.
struct LdPacket {
  PacketType type = PacketType::DATA;
  PacketContext context = PacketContext::None;
  ByteSpan payload;
  bool encrypt = false;
};

// Sends one packet on the session's link and counts it when the transport took it. Without
// keys, or when encryption fails, nothing is sent and the answer is false.
bool ld_send_on_link(const Hash16& link_id, LinkDeliverySession& session, const DeliveryTransport& transport,
                     const LdPacket& packet, base::MonoInstant now) {
  if (!session.link.derived_key) return false;
  // Declared outside the branch because payload is only a view: the encrypted bytes must live
  // until the send below.
  ByteVec ciphertext;
  ByteSpan payload = packet.payload;
  if (packet.encrypt) {
    auto token = rns::link::link_encrypt(*session.link.derived_key, packet.payload);
    if (!token) return false;
    ciphertext = std::move(*token);
    payload = ciphertext;
  }
  if (send_link_packet(transport, link_id, delivery_link_header(link_id, packet.type, packet.context), payload)) {
    // Counts the payload as sent, after any encryption, but not the packet header.
    session.link.tx_bytes += payload.size();
    session.link.tx_packets += 1;
    session.link.last_outbound = now;
  }
  // A refusal by the transport also answers true: the counters stay as they were and the session
  // is not failed for it.
  return true;
}

// A false from ld_send_on_link means missing keys or failed encryption, so both end the session
// with the same message.
LinkSendOutcome ld_sent_or_fail(bool sent, LinkDeliverySession& session) {
  if (sent) return LinkSendOutcome::sent();
  session.state = DeliveryState::Failed;
  return LinkSendOutcome::failed(std::string(kLdKeysUnavailable));
}

}  // namespace

rns::wire::PacketHeader delivery_link_header(const Hash16& link_id, PacketType type, PacketContext context) {
  return {.destination_type = rns::wire::DestinationType::LINK,
          .packet_type = type,
          .context = context,
          .dest_hash = link_id};
}

// Appends the payload exactly as given, so a caller that needs encryption does it first. False
// means there is no transport or it did not take the packet.
bool send_link_packet(const DeliveryTransport& transport, const Hash16& link_id,
                      const rns::wire::PacketHeader& header, ByteSpan payload) {
  if (!transport) return false;
  ByteVec raw = rns::wire::pack_packet_header(header);
  base::append(raw, payload);
  return transport->try_send(rns::transport::cmd::Outbound{{base::Bytes(std::move(raw)), link_id}}).has_value();
}

LinkSendOutcome send_delivery_link_packet(const Hash16& link_id, LinkDeliverySession& session,
                                          const DeliveryTransport& transport, const ResourceAction& action,
                                          base::MonoInstant now) {
  const auto send = [&](LdPacket packet) {
    return ld_sent_or_fail(ld_send_on_link(link_id, session, transport, packet, now), session);
  };
  if (const auto* adv = action.get<ResourceAction::SendAdvertisement>()) {
    return send({PacketType::DATA, PacketContext::ResourceAdv, adv->payload, true});
  }
  if (const auto* part = action.get<ResourceAction::SendPart>()) {
    // The part goes out as the resource holds it, with no encryption at this step; the session
    // still needs its keys, or the send fails.
    return send({PacketType::DATA, PacketContext::Resource, part->part.span(), false});
  }
  if (action.is<ResourceAction::SendProof>()) return send({PacketType::PROOF, PacketContext::ResourcePrf, {}, false});
  if (const auto* hmu = action.get<ResourceAction::SendHmu>()) {
    return send({PacketType::DATA, PacketContext::ResourceHmu, hmu->payload, true});
  }
  if (const auto* request = action.get<ResourceAction::SendRequest>()) {
    return send({PacketType::DATA, PacketContext::ResourceReq, request->payload, true});
  }
  if (action.is<ResourceAction::Complete>()) {
    session.state = DeliveryState::Complete;
    return LinkSendOutcome::completed();
  }
  if (const auto* failed = action.get<ResourceAction::Failed>()) {
    session.state = DeliveryState::Failed;
    return LinkSendOutcome::failed(failed->message);
  }
  if (const auto* cancel = action.get<ResourceAction::SendCancel>()) {
    const PacketContext context = cancel->kind == rns::protocol::CancelKind::Rcl ? PacketContext::ResourceRcl
                                                                                 : PacketContext::ResourceIcl;
    // The result is ignored: the session fails whether or not the cancel could be sent.
    ld_send_on_link(link_id, session, transport, {PacketType::DATA, context, cancel->resource_hash, true}, now);
    session.state = DeliveryState::Failed;
    return LinkSendOutcome::failed(std::string(kLdResourceCancelled));
  }
  // The poll reads this as nothing left to send for now, and then checks whether to ask again for
  // a lost proof.
  return LinkSendOutcome::nothing();
}

void teardown_delivery_link(const DeliveryTransport& transport, const Hash16& link_id, rns::link::Link& link) {
  // A link already closed, by the peer for instance, gets no close packet from here.
  if (link.state == rns::link::LinkState::Closed) return;
  // The payload is made before close_link changes the link. Closing comes before the send, so the
  // link ends up closed even when there is no payload or the transport refuses it.
  const std::optional<ByteVec> close = rns::link::link_close_payload(link);
  rns::link::close_link(link, rns::link::LinkCloseReason::InitiatorClosed);
  if (!close) return;
  send_link_packet(transport, link_id, delivery_link_header(link_id, PacketType::DATA, PacketContext::LinkClose),
                   *close);
}

}  // namespace lxmf
