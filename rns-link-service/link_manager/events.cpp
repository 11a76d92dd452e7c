/*
 * Handles what the transport reports to the link manager, and owns the start and end of a
 * responder link. handle_link_event dispatches each event by type; a link request goes to
 * accept_link_request, which answers a repeated one or builds the link, reserves transport room,
 * registers the link, sends the proof and stores the entry. remove_link undoes all of this for one
 * link, and close_all_links applies it to every link held. The entry in manager.links is the
 * shared state: its link state decides how a repeated request is treated and whether a close is
 * still sent.
 */
#include "rns-link-service/link_manager/events.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "base/log.hpp"
#include "rns-link-service/link_manager/admission.hpp"
#include "rns-link-service/link_manager/announce.hpp"
#include "rns-link-service/link_manager/packets.hpp"
#include "rns-link-service/link_manager/resources.hpp"
#include "rns-link/link_traffic.hpp"
#include "rns-wire/packet.hpp"

namespace rns::link_service {
namespace {

using link::Link;
using link::LinkError;
using link::LinkState;

// The proof of a link whose destination key sits behind the identity (an external signer).
std::expected<Link, LinkError> lm_build_signed_proof(ByteSpan request_data, const identity::Identity& identity,
                                                     const Hash16& destination_hash, uint8_t hops,
                                                     base::MonoInstant now) {
  auto parsed = link::parse_link_request_data(request_data);
  if (!parsed) return std::unexpected(parsed.error());
  Link link;
  // The id is derived from the destination and the request, so both ends compute it for
  // themselves. It is needed before the key derivation, which takes it as an input.
  link.link_id = link::compute_link_id(destination_hash, request_data);
  link.ephemeral_keys = link::generate_link_keys();
  auto key = link::derive_link_keys(link.ephemeral_keys->x25519_secret, parsed->x25519_public, link.link_id,
                                    parsed->mode);
  if (!key) return std::unexpected(LinkError::key_derivation(key.error()));
  // The signature covers these bytes, and pack_link_proof below is given the same mode and MTU.
  // Change one without the other and the peer checks the signature against different data.
  const auto signalling = link::pack_signalling(parsed->mode, link::kLinkMtu);
  const ByteVec signed_data =
      link::proof_signed_data(link.link_id, link.ephemeral_keys->x25519_public, identity.ed25519_public(), signalling);
  auto signature = identity::identity_sign(identity, signed_data);
  // The identity may sign through an external signer, so signing can fail at run time; the
  // half-built link is then discarded.
  if (!signature) return std::unexpected(LinkError::invalid_signature());
  link.handshake_payload =
      link::pack_link_proof(*signature, link.ephemeral_keys->x25519_public, link::kLinkMtu, parsed->mode);
  link.destination_hash = destination_hash;
  link.state = LinkState::Handshake;
  link.mode = parsed->mode;
  // The smaller MTU wins: a peer that asks for kLinkMtu + 100 gets kLinkMtu, one that asks for
  // kLinkMtu - 100 keeps its own value.
  link.mtu = std::min(parsed->mtu, link::kLinkMtu);
  link.peer_x25519_public = parsed->x25519_public;
  link.peer_ed25519_public = parsed->ed25519_public;
  link.derived_key = std::move(*key);
  // Counts both directions of the handshake: the request bytes received and the proof sent back.
  link.establishment_cost = request_data.size() + link::kLinkProofWithSignalling;
  const link::LinkTimers timers = link::new_link_timers(now, hops, true);
  link.request_time = timers.request_time;
  link.establishment_timeout = timers.establishment_timeout;
  link.keepalive = timers.keepalive;
  link.stale_time = timers.stale_time;
  link.keepalive_jitter = timers.keepalive_jitter;
  link.last_inbound = timers.last_inbound;
  return link;
}

// The responder link, signed with the signing key, else the identity's own key or signer.
std::expected<Link, LinkError> lm_build_responder_link(const LinkManager& manager, ByteSpan request_data,
                                                       uint8_t hops) {
  const base::MonoInstant now = manager.clock->now_mono();
  // A configured signing key takes precedence over the identity. The code after this branch
  // dereferences proof_identity unchecked, so the caller must have made sure that one of the two
  // is set.
  if (manager.signing_key) {
    return link::build_link_proof(request_data, *manager.signing_key, manager.local_destination_hash, hops, now);
  }
  // With a local key the link keeps it, so that its channel proofs carry the destination's key.
  if (const auto& key = manager.proof_identity->signing_key()) {
    return link::build_link_proof(request_data, *key, manager.local_destination_hash, hops, now);
  }
  return lm_build_signed_proof(request_data, *manager.proof_identity, manager.local_destination_hash, hops, now);
}

// A request for a link the manager holds: its signalling bytes may differ, its id does not.
// While the handshake runs the peer may have missed the proof; an established link stays.
bool lm_answer_repeated_request(LinkManager& manager, const Hash16& link_id) {
  auto it = manager.links.find(link_id);
  // False lets the caller build a link from the request. That covers an unknown id and also a
  // closed entry, which the new link then replaces.
  if (it == manager.links.end() || it->second.link.state == LinkState::Closed) return false;
  if (it->second.link.state == LinkState::Handshake) {
    // Sends the stored packet instead of building a new proof. A rebuilt one would carry fresh
    // ephemeral keys, which no longer match the key already derived for this link.
    queue_link_packet(manager, it->second, it->second.proof_packet);
    BASE_LOG(debug, kLinkManagerTarget, "repeated link request — proof sent again", {"link_id", hex_of(link_id)});
  } else {
    BASE_LOG(debug, kLinkManagerTarget, "repeated link request for an established link ignored",
             {"link_id", hex_of(link_id)});
  }
  // True also for the ignored case: the caller must stop, or it would overwrite a working link.
  return true;
}

base::Bytes lm_link_proof_packet(const Link& link) {
  return base::Bytes(build_link_packet(link.link_id, wire::PacketType::PROOF, wire::PacketContext::Lrproof,
                           link.handshake_payload));
}

}  // namespace

// Nothing is changed in the manager until the link is built and the transport has room, so a
// request that fails before then leaves the existing links as they were.
void accept_link_request(LinkManager& manager, const transport::LinkRequest& request) {
  auto parsed = wire::parse_packet_header(request.raw.span());
  if (!parsed) return;
  // Equality counts as empty too: a packet that ends with its header has no request data.
  if (request.raw.size() <= parsed->header_len) {
    BASE_LOG(warn, kLinkManagerTarget, "link request has no payload data");
    return;
  }
  const ByteSpan data = request.raw.span().subspan(parsed->header_len);
  const uint8_t hops = parsed->header.hops;
  // Comes before the signer check and the key exchange, so a repeated request costs a hash and a
  // lookup.
  if (lm_answer_repeated_request(manager, link::compute_link_id(manager.local_destination_hash, data))) return;
  if (!manager.signing_key && !manager.proof_identity) {
    BASE_LOG(warn, kLinkManagerTarget, "link request received but no identity signer configured");
    return;
  }
  // The bounded hop count feeds the link's timers, while the registration further down passes on
  // the count from the packet header.
  auto built = lm_build_responder_link(manager, data, bounded_request_hops(manager, request.interface_id, hops));
  if (!built) {
    BASE_LOG(warn, kLinkManagerTarget, "link handshake failed", {"error", built.error().message()});
    return;
  }
  // The registration goes ahead of the proof, both or neither: the peer answers the proof at
  // once, and what it sends before the transport knows the link would be dropped. Without room
  // the request goes unanswered and the peer asks again.
  auto permit = manager.transport_tx.try_reserve(2);
  if (!permit) {
    BASE_LOG(warn, kLinkManagerTarget, "link request dropped: transport inbox full",
             {"error", permit.error().message()});
    return;
  }
  // Only a request that made a link may cost another peer its place.
  if (!make_room_for_link(manager)) return;
  // The link is moved out of `built` here, so everything below reads it through `entry`.
  LinkEntry entry{.link = std::move(*built), .interface_id = request.interface_id};
  const Hash16 link_id = entry.link.link_id;
  // Kept in the entry for as long as the link lives, because a repeated request during the
  // handshake is answered with this same packet.
  entry.proof_packet = lm_link_proof_packet(entry.link);
  BASE_LOG(info, kLinkManagerTarget, "link proof packet built", {"link_id", hex_of(link_id)},
           {"proof_len", entry.proof_packet.size()}, {"proof_data_len", entry.link.handshake_payload.size()});
  permit->send(transport::cmd::RegisterLink{link_id, manager.local_destination_hash, request.interface_id, hops, 0,
                                            false});
  // Uses the second reserved slot and sends the proof out on the interface the request came in on.
  permit->send(transport::cmd::OutboundAttached{{entry.proof_packet, link_id}, request.interface_id});
  BASE_LOG(info, kLinkManagerTarget, "link request handled — ECDH handshake complete, proof sent, link registered",
           {"link_id", hex_of(link_id)}, {"dest", hex_of(manager.local_destination_hash)}, {"request_hops", hops});
  // Replaces a closed entry with the same id, which a plain insert would leave in place. `entry`
  // is moved from here on; `link_id` is a separate copy.
  manager.links.insert_or_assign(link_id, std::move(entry));
  refresh_path_view(manager);
}

bool remove_link(LinkManager& manager, const Hash16& link_id, link::LinkCloseReason reason, bool send_close) {
  // Taking the node out first means that the callbacks and notices below no longer find the link
  // in the map, and a second removal of the same id returns false. The entry itself stays alive in
  // `node` until the function returns.
  auto node = manager.links.extract(link_id);
  if (node.empty()) return false;
  LinkEntry& entry = node.mapped();
  // A link that is already closed skips the close packet but still goes through the clean-up
  // below.
  if (entry.link.state != LinkState::Closed) {
    std::optional<ByteVec> close_payload;
    // The payload has to be made before close_link changes the link; the packet is queued after
    // it. An empty payload sends nothing.
    if (send_close) close_payload = link::link_close_payload(entry.link);
    link::close_link(entry.link, reason);
    if (close_payload && !close_payload->empty()) {
      queue_link_packet(manager, entry,
                        base::Bytes(build_link_packet(link_id, wire::PacketType::DATA, wire::PacketContext::LinkClose,
                                                      *close_payload)));
    }
  }
  report_link_resources_failed(manager, entry, "link closed");
  if (entry.link.on_closed) entry.link.on_closed(entry.link);
  // The map is searched by value because the link id is not its key; every item that points to
  // this link goes.
  std::erase_if(manager.identified_links, [&](const auto& item) { return item.second == link_id; });
  {
    // The identity table is guarded by its own mutex, held just for the erase and released before
    // the transport and the owner are told.
    std::lock_guard lock(manager.link_identities->mutex);
    manager.link_identities->by_link.erase(link_id);
  }
  (void)manager.transport_tx.try_send(transport::cmd::DeregisterDestination{link_id});
  notify_owner(manager.link_closed_tx, link_id);
  return true;
}

void close_all_links(LinkManager& manager) {
  // The ids are copied first because remove_link takes entries out of manager.links, which would
  // invalidate an iterator walking that map.
  std::vector<Hash16> ids;
  ids.reserve(manager.links.size());
  for (const auto& [link_id, entry] : manager.links) ids.push_back(link_id);
  if (!ids.empty()) {
    BASE_LOG(debug, kLinkManagerTarget, "closing every link on stop", {"links", ids.size()});
  }
  for (const auto& link_id : ids) (void)remove_link(manager, link_id, link::LinkCloseReason::InitiatorClosed, true);
}

void handle_link_event(LinkManager& manager, transport::DestinationEvent event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, transport::InboundPacket>) {
          handle_inbound_link_packet(manager, e.raw);
        } else if constexpr (std::is_same_v<E, transport::LinkRequest>) {
          accept_link_request(manager, e);
        } else if constexpr (std::is_same_v<E, transport::AnnounceRequested>) {
          // The hook replaces the manager's own announce for ordinary requests. A path response
          // goes to handle_requested_announce even with a hook set, as the hook takes no arguments
          // and could not learn what was asked.
          if (!e.path_response && manager.announce_hook) {
            (*manager.announce_hook)();
          } else {
            handle_requested_announce(manager, e);
          }
        } else if constexpr (std::is_same_v<E, transport::DeliveryProof>) {
          BASE_LOG(debug, kLinkManagerTarget, "delivery proof (unhandled in link manager)",
                   {"msg_id", hex_of(e.msg_id)});
        }
      },
      event);
}

}  // namespace rns::link_service
