#include "lxmf-core/delivery/link_delivery_dispatch.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "lxmf-core/delivery/link_delivery_poll.hpp"
#include "lxmf-core/delivery/link_delivery_transfer.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-link/link_traffic.hpp"

namespace lxmf {
namespace {

constexpr std::string_view kDispatchTarget = "lxmf_core::link_delivery";
constexpr uint8_t kKeepaliveReply = 0xFE;

using rns::link::LinkState;
using rns::link_service::ProofTicket;
using rns::wire::PacketContext;
using rns::wire::PacketType;

struct DispatchPacket {
  const Hash16& link_id;
  LinkDeliverySession& session;
  rns::wire::PacketHeader header;
  ByteSpan raw;
  ByteSpan payload;
};

std::optional<ByteVec> dispatch_decrypt(const LinkDeliverySession& session, ByteSpan payload) {
  if (!session.link.derived_key) return std::nullopt;
  auto plain = rns::link::link_decrypt(*session.link.derived_key, payload);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

// The proof of a data packet, signed now and sent when the owner fires the ticket: once it
// has stored what the packet carried. The ticket holds no counting sender of the transport's
// inbox, so a ticket left in a queue never keeps the transport from closing.
std::optional<ProofTicket> dispatch_proof_ticket(const LinkDeliveryManager& manager, const DispatchPacket& p) {
  if (!manager.transport_sender) return std::nullopt;
  const Hash32 hash = rns::wire::packet_hash(p.raw, p.header.header_type);
  auto proof = rns::link::link_prove_packet(p.session.link, hash);
  if (!proof) return std::nullopt;
  auto send = [transport = manager.transport_sender->downgrade(), link_id = p.link_id, proof = std::move(*proof)] {
    const DeliveryTransport sender = transport.lock();
    send_link_packet(sender, link_id, delivery_link_header(link_id, PacketType::PROOF, PacketContext::LinkProof),
                     proof);
  };
  return ProofTicket(std::move(send));
}

// Each handler below tells whether the packet proved itself (it decrypted under the link's key
// or its proof verified): only such a packet may move the link to the interface it came in on.
bool dispatch_data(LinkDeliveryManager& manager, const DispatchPacket& p, const DeliveryDispatch& dispatch) {
  rns::link::Link& link = p.session.link;
  if (!p.session.reusable || link.state != LinkState::Active) return false;
  link.rx_bytes += p.payload.size();
  link.rx_packets += 1;
  std::optional<ByteVec> plain = dispatch_decrypt(p.session, p.payload);
  if (!plain) return false;
  link.last_inbound = manager.clock->now_mono();
  // A proof tells the peer the data is kept: without an owner that takes it, the peer must
  // not hear so, and the owner sends it once stored.
  if (!dispatch.inbound_link_data) return true;
  auto ticket = dispatch_proof_ticket(manager, p);
  if (!ticket) return true;
  (void)dispatch.inbound_link_data->try_send(DeliveryLinkData{std::move(*plain), p.link_id, std::move(*ticket)});
  return true;
}

bool dispatch_link_proof(LinkDeliveryManager& manager, const DispatchPacket& p, const DeliveryDispatch& dispatch) {
  std::optional<rns::crypto::Key32> key;
  if (dispatch.known_key) key = dispatch.known_key(p.session.destination);
  if (!key) {
    BASE_LOG(warn, kDispatchTarget, "LRPROOF received but destination identity key is not cached; ignoring proof",
             {"link_id", base::to_hex(p.link_id)}, {"dest", base::to_hex(p.session.destination)});
    return false;
  }
  return handle_delivery_link_proof(manager, p.link_id, p.payload, *key);
}

bool dispatch_resource_request(LinkDeliveryManager& manager, const DispatchPacket& p) {
  LinkDeliverySession& session = p.session;
  if (!session.resource) return false;
  std::optional<ByteVec> plain = dispatch_decrypt(session, p.payload);
  if (!plain) return false;
  const base::MonoInstant now = manager.clock->now_mono();
  const Hash32 request_hash = rns::wire::packet_hash(p.raw, p.header.header_type);
  if (session.resource->served_requests.contains(request_hash)) return true;
  // A receiver that asks is still receiving: the delivery's time-out counts from here.
  session.last_progress = now;
  for (const auto& action : rns::protocol::answer_pushed_request(*session.resource, request_hash, *plain, now)) {
    const LinkSendOutcome sent = send_delivery_link_packet(p.link_id, session, manager.transport_sender, action, now);
    if (sent.kind == LinkSendOutcome::Kind::Error) session.error = sent.error;
    if (!session.resource) return true;
  }
  note_delivery_resource_progress(manager, p.link_id, session);
  return true;
}

bool dispatch_resource_hmu(LinkDeliveryManager& manager, const DispatchPacket& p) {
  LinkDeliverySession& session = p.session;
  if (!session.resource) return false;
  std::optional<ByteVec> plain = dispatch_decrypt(session, p.payload);
  if (!plain) return false;
  rns::protocol::apply_request_feedback(*session.resource, *plain, manager.clock->now_mono());
  note_delivery_resource_progress(manager, p.link_id, session);
  return true;
}

// The next segment of a split message goes out on the same link.
void dispatch_next_segment(LinkDeliveryManager& manager, LinkDeliverySession& session) {
  rns::protocol::ResourceSegment next = std::move(session.segments.front());
  session.segments.erase(session.segments.begin());
  session.resource.emplace(std::move(next), session.link.rtt.value_or(kDeliveryFallbackRtt),
                           manager.clock->now_mono());
  session.state = DeliveryState::Transferring;
}

bool dispatch_resource_proof(LinkDeliveryManager& manager, const DispatchPacket& p) {
  LinkDeliverySession& session = p.session;
  if (!session.resource || p.payload.size() < 64) return false;
  if (!rns::protocol::apply_resource_proof(*session.resource, p.payload)) return false;
  session.last_progress = manager.clock->now_mono();
  const uint64_t m = std::max<uint64_t>(session.resource->total_segments, 1);
  const double done = static_cast<double>(std::min(session.resource->segment_index, m)) / static_cast<double>(m);
  // A segment's proof restates where its parts left off: report only a new whole percent.
  const double old = session.message.progress;
  const double progress = std::max(old, std::clamp(0.1 + 0.9 * done, 0.1, 1.0));
  session.message.progress = progress;
  if (session.segments.empty()) {
    session.state = DeliveryState::Complete;
  } else {
    dispatch_next_segment(manager, session);
  }
  if (std::floor(100 * progress) <= std::floor(100 * old)) return true;
  manager.events.push_back(current_delivery_event(p.link_id, session, progress, DeliveryState::Transferring,
                                                  DeliveryStep::ResourceTransferring));
  return true;
}

bool dispatch_resource_refused(const DispatchPacket& p) {
  LinkDeliverySession& session = p.session;
  if (!session.resource) return false;
  std::optional<ByteVec> plain = dispatch_decrypt(session, p.payload);
  if (!plain || plain->size() < 32) return false;
  if (!std::equal(session.resource->resource_hash.begin(), session.resource->resource_hash.end(), plain->begin())) {
    return true;
  }
  reset_session_transfer(session);
  // The queue stays: only this message was refused, and the others must still end somewhere.
  session.message.state = kMessageStateRejected;
  session.state = DeliveryState::Rejected;
  session.error = "resource rejected";
  return true;
}

// This end opened the link, so the peer's only keep-alive is the one-byte answer to ours, and
// only on an established link. It travels in the clear: nothing else about it can be checked.
void dispatch_keepalive(const LinkDeliveryManager& manager, const DispatchPacket& p) {
  rns::link::Link& link = p.session.link;
  if (link.state != LinkState::Active && link.state != LinkState::Stale) return;
  if (p.payload.size() != 1 || p.payload[0] != kKeepaliveReply) {
    BASE_LOG(debug, kDispatchTarget, "malformed keep-alive on a delivery link ignored",
             {"link_id", base::to_hex(p.link_id)}, {"len", p.payload.size()});
    return;
  }
  link.last_inbound = manager.clock->now_mono();
  if (link.state == LinkState::Stale) link.state = LinkState::Active;
}

bool dispatch_proof(LinkDeliveryManager& manager, const DispatchPacket& p, const DeliveryDispatch& dispatch) {
  if (p.header.context == PacketContext::Lrproof) return dispatch_link_proof(manager, p, dispatch);
  if (p.header.context == PacketContext::LinkProof) return handle_delivery_proof(manager, p.link_id, p.payload);
  if (p.header.context == PacketContext::ResourcePrf) return dispatch_resource_proof(manager, p);
  if (p.header.context != PacketContext::None) return false;
  if (p.session.state == DeliveryState::AwaitingProof) return handle_delivery_proof(manager, p.link_id, p.payload);
  return dispatch_link_proof(manager, p, dispatch);
}

bool dispatch_checked_packet(LinkDeliveryManager& manager, const DispatchPacket& p, const DeliveryDispatch& dispatch) {
  if (p.header.packet_type == PacketType::PROOF) return dispatch_proof(manager, p, dispatch);
  switch (p.header.context) {
    case PacketContext::None:
      return p.header.packet_type == PacketType::DATA && dispatch_data(manager, p, dispatch);
    case PacketContext::ResourceReq:
      return dispatch_resource_request(manager, p);
    case PacketContext::ResourceHmu:
      return dispatch_resource_hmu(manager, p);
    case PacketContext::ResourceRcl:
      return dispatch_resource_refused(p);
    case PacketContext::Keepalive:
      dispatch_keepalive(manager, p);
      return false;
    case PacketContext::LinkClose:
      handle_delivery_link_close(manager, p.link_id, p.payload);
      return false;
    default:
      return false;
  }
}

}  // namespace

void note_delivery_resource_progress(LinkDeliveryManager& manager, const Hash16& link_id,
                                     LinkDeliverySession& session) {
  if (!session.resource) return;
  const double progress = resource_send_progress(*session.resource);
  const double old = session.message.progress;
  if (progress <= old) return;
  if (progress < 0.99 && std::floor(100 * progress) <= std::floor(100 * old)) return;
  session.message.progress = progress;
  manager.events.push_back(current_delivery_event(link_id, session, progress, DeliveryState::Transferring,
                                                  DeliveryStep::ResourceTransferring));
}

void dispatch_delivery_link_packet(LinkDeliveryManager& manager, ByteSpan raw, const DeliveryDispatch& dispatch,
                                   uint64_t interface_id) {
  auto parsed = rns::wire::parse_packet_header(raw);
  if (!parsed) return;
  const Hash16 link_id = parsed->header.dest_hash;
  auto found = manager.sessions.find(link_id);
  if (found == manager.sessions.end()) return;
  const DispatchPacket p{link_id, found->second, parsed->header, raw, raw.subspan(parsed->header_len)};
  // A packet anyone could have made (it names the link id, nothing more) leaves the link where it is.
  if (!dispatch_checked_packet(manager, p, dispatch) || interface_id == 0) return;
  // The handler may have ended the session.
  found = manager.sessions.find(link_id);
  if (found != manager.sessions.end()) found->second.interface_id = interface_id;
}

void dispatch_delivery_link_events(LinkDeliveryManager& manager,
                                   base::Receiver<rns::transport::DestinationEvent>& inbound,
                                   const DeliveryDispatch& dispatch) {
  while (auto event = inbound.try_recv()) {
    const auto* packet = std::get_if<rns::transport::InboundPacket>(&*event);
    if (packet) dispatch_delivery_link_packet(manager, packet->raw.span(), dispatch, packet->interface_id);
  }
}

}  // namespace lxmf
