/*
 * Moves a delivery session from an Active link to an outgoing message. begin_link_transfer obtains
 * the packed bytes, compares them with what the link can carry in one packet, and takes either the
 * packet path or the resource path. Both paths write their outcome into the session and append an
 * event to manager.events, except that a failure on either path goes through ld_fail_transfer,
 * which sets only state and error. The packet path leaves the hash to be proved in pending_proof,
 * while the resource path fills session.resource and session.segments.
 */
#include "lxmf-core/delivery/link_delivery_transfer.hpp"

#include <algorithm>

#include "rns-link/key_derivation.hpp"

namespace lxmf {
namespace {

using rns::wire::PacketContext;
using rns::wire::PacketType;

// Prepacked bytes win over the message and are returned as a copy, so the session keeps its own.
// The reason for a packing error is dropped here and the caller sees only an empty result.
std::optional<ByteVec> ld_transfer_payload(const LinkDeliverySession& session) {
  if (session.prepacked) return *session.prepacked;
  auto packed = pack_lxmf_message(session.message);
  if (!packed) return std::nullopt;
  return std::move(*packed);
}

void ld_fail_transfer(LinkDeliverySession& session, std::string reason) {
  session.state = DeliveryState::Failed;
  session.error = std::move(reason);
}

void ld_send_single_packet(LinkDeliveryManager& manager, const Hash16& link_id, LinkDeliverySession& session,
                           ByteSpan payload, base::MonoInstant now) {
  session.message.representation = 1;
  std::optional<ByteVec> ciphertext;
  // A missing link key and a failed encryption both leave ciphertext empty, so the one check below
  // covers both and nothing goes out in plain form.
  if (session.link.derived_key) {
    if (auto token = rns::link::link_encrypt(*session.link.derived_key, payload)) ciphertext = std::move(*token);
  }
  if (!ciphertext) return ld_fail_transfer(session, "link packet encryption failed");
  const auto header = delivery_link_header(link_id, PacketType::DATA, PacketContext::None);
  ByteVec raw = rns::wire::pack_packet_header(header);
  base::append(raw, *ciphertext);
  // The hash covers the header together with the ciphertext, so it has to be taken after the
  // append and before raw is moved into the outbound command.
  const Hash32 hash = rns::wire::packet_hash(raw, header.header_type);
  if (manager.transport_sender) {
    (void)manager.transport_sender->try_send(rns::transport::cmd::Outbound{{base::Bytes(std::move(raw)), link_id}});
  }
  // Only the ciphertext counts towards tx_bytes; the packet header is left out.
  session.link.tx_bytes += ciphertext->size();
  session.link.tx_packets += 1;
  session.link.last_outbound = now;
  session.pending_proof = hash;
  session.state = DeliveryState::AwaitingProof;
  session.message.progress = 0.5;
  manager.events.push_back(
      current_delivery_event(link_id, session, 0.5, DeliveryState::AwaitingProof, DeliveryStep::AwaitingProof));
}

void ld_send_resource(LinkDeliveryManager& manager, const Hash16& link_id, LinkDeliverySession& session,
                      ByteSpan payload, base::MonoInstant now) {
  session.message.representation = 2;
  // Prepacked bytes carry their own compression choice, because session.message does not describe
  // them in that case.
  const bool compress = session.prepacked ? session.compress_prepacked : session.message.compress;
  auto resource = build_delivery_resource(session, payload, compress, now);
  if (!resource) return ld_fail_transfer(session, "resource transfer build failed");
  // build_delivery_resource has already stored the remaining segments in session.segments, so only
  // the first one arrives here as the resource.
  session.resource = std::move(*resource);
  session.message.progress = 0.1;
  manager.events.push_back(
      current_delivery_event(link_id, session, 0.1, DeliveryState::Transferring, DeliveryStep::ResourceAdvertised));
}

}  // namespace

LinkDeliveryEvent current_delivery_event(const Hash16& link_id, const LinkDeliverySession& session, double progress,
                                         DeliveryState state, DeliveryStep step) {
  // Progress, state and step come from the arguments, not from the session, so a caller can report
  // a value that differs from the stored one. The remaining fields are read from the session at
  // the time of the call, so the session must be updated before the event is built.
  return LinkDeliveryEvent{
      .progress = progress,
      .link_id = link_id,
      .destination = session.destination,
      .queued = session.queue.size(),
      .in_flight = 1,
      .attempts = session.message.delivery_attempts,
      .propagated = !session.reusable,
      .message_hash = session.message_hash,
      .link_state = session.link.state,
      .representation = session.message.representation,
      .state = state,
      .step = step,
  };
}

std::optional<rns::protocol::Resource> build_delivery_resource(LinkDeliverySession& session, ByteSpan payload,
                                                               bool compress, base::MonoInstant now) {
  // Never a plain resource: without the link key the delivery fails instead.
  const std::optional<rns::link::DerivedLinkKey> key = rns::link::link_derived_key(session.link);
  if (!key) return std::nullopt;
  bool encryption_failed = false;
  // The callback can only return bytes, so a failed encryption is passed back as an empty vector
  // and remembered in the flag. It captures two locals by reference and must not be kept beyond
  // this function.
  const rns::protocol::ResourceEncryptFn encrypt = [&key, &encryption_failed](ByteSpan plain) {
    auto token = rns::link::link_encrypt(*key, plain);
    if (!token) encryption_failed = true;
    return token.value_or(ByteVec{});
  };
  std::vector<rns::protocol::ResourceSegment> segments;
  // A payload of 1,048,575 bytes is built as one segment here; one of 1,048,576 bytes already goes
  // to create_resource.
  if (payload.size() < kDeliveryResourceSplitSize) {
    auto segment = rns::protocol::build_resource_segment(payload, compress, std::nullopt, encrypt);
    if (!segment) return std::nullopt;
    segments.push_back(std::move(*segment));
  } else {
    auto built = rns::protocol::create_resource(payload, compress, std::nullopt, std::nullopt, false, encrypt);
    if (!built || built->empty()) return std::nullopt;
    segments = std::move(*built);
  }
  // The builders may succeed on the empty output of a failed encryption, so the flag has to be
  // checked before any segment is used.
  if (encryption_failed) return std::nullopt;
  // Both branches guarantee at least one segment, which makes front() and begin() + 1 valid. The
  // first segment is moved out here, and the assignment below then replaces whatever
  // session.segments held with the others.
  rns::protocol::Resource first(std::move(segments.front()), session.link.rtt.value_or(kDeliveryFallbackRtt), now);
  session.segments.assign(std::make_move_iterator(segments.begin() + 1), std::make_move_iterator(segments.end()));
  return first;
}

bool send_delivery_link_identify(const LinkDeliveryManager& manager, const Hash16& link_id,
                                 const LinkDeliverySession& session) {
  if (!manager.identification_enabled || !manager.identification_public_key || !manager.identification_signing_key) {
    return false;
  }
  auto payload = rns::link::link_identify(session.link, *manager.identification_public_key,
                                          *manager.identification_signing_key);
  if (!payload) return false;
  return send_link_packet(manager.transport_sender, link_id,
                          delivery_link_header(link_id, PacketType::DATA, PacketContext::LinkIdentify), *payload);
}

void begin_link_transfer(LinkDeliveryManager& manager, const Hash16& link_id, LinkDeliverySession& session) {
  // On a link in another state the call changes nothing and reports nothing.
  if (session.link.state != rns::link::LinkState::Active) return;
  const base::MonoInstant now = manager.clock->now_mono();
  // A propagation node wants to know who is delivering; a failure here does not stop the send.
  if (!session.reusable) send_delivery_link_identify(manager, link_id, session);
  session.state = DeliveryState::Transferring;
  // Stored progress never drops at this step, although the event below reports 0.05 even when the
  // session is further along.
  session.message.progress = std::max(session.message.progress, 0.05);
  manager.events.push_back(
      current_delivery_event(link_id, session, 0.05, DeliveryState::Transferring, DeliveryStep::LinkReady));
  // A message that cannot be packed stays Transferring until its delivery timeout.
  const std::optional<ByteVec> payload = ld_transfer_payload(session);
  if (!payload) return;
  uint64_t limit = session.link.mdu;
  // The subtraction is unsigned, so a small data unit is clamped to 0 instead of wrapping to a
  // huge limit. A unit of 400 leaves 288 bytes for prepacked data; a unit of 100 leaves 0, which
  // sends every non-empty payload as a resource.
  if (session.prepacked) limit = limit > kPrepackedOverhead ? limit - kPrepackedOverhead : 0;
  if (payload->size() <= limit) return ld_send_single_packet(manager, link_id, session, *payload, now);
  ld_send_resource(manager, link_id, session, *payload, now);
}

}  // namespace lxmf
