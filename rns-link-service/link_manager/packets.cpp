/*
 * Inbound, a packet is parsed, matched to a link by its destination hash and dispatched on packet
 * type and context; a packet that matches no link goes raw to the application. The handlers share
 * one LinkEntry held in the manager's link table, and two of them may remove it, so nothing may
 * use the entry once they return. Link data is proven only after its owner reports it stored, or
 * at once when no owner channel is set. Outbound, packets are built, counted and queued to the
 * transport without waiting for room.
 */
#include "rns-link-service/link_manager/packets.hpp"

#include <chrono>

#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-link-service/link_manager/channel.hpp"
#include "rns-link-service/link_manager/events.hpp"
#include "rns-link-service/link_manager/requests.hpp"
#include "rns-link-service/link_manager/resources.hpp"
#include "rns-link-service/link_manager/stored_proofs.hpp"
#include "rns-link/link_traffic.hpp"

namespace rns::link_service {
namespace {

using link::LinkState;
using wire::PacketContext;
using wire::PacketType;

constexpr uint8_t kKeepaliveRequest = 0xFF;
constexpr uint8_t kKeepaliveReply = 0xFE;

// Raises the counters only. note_inbound also stamps last_inbound and revives a Stale link, so the
// RTT, identify and close handlers, which call this directly, do neither.
void lm_count_inbound(link::Link& link, size_t data_len) {
  link.rx_bytes += data_len;
  link.rx_packets += 1;
}

void lm_handle_rtt(LinkManager& manager, LinkEntry& entry, const wire::PacketHeader& header, ByteSpan payload) {
  link::Link& link = entry.link;
  lm_count_inbound(link, payload.size());
  // Past Handshake the packet is counted and dropped, so a repeated one cannot run on_established
  // or notify the owner a second time.
  if (link.state != LinkState::Handshake) return;
  if (!link::handle_link_rtt(link, payload, manager.clock->now_mono())) {
    BASE_LOG(warn, kLinkManagerTarget, "LRRTT processing failed", {"link_id", hex_of(link.link_id)},
             {"error", "decryption failed"});
    return;
  }
  // The header's count leaves out the last hop, so 3 becomes 4. At 255 the value stays put, since
  // one more would wrap the byte to 0.
  link.hops = header.hops == 255 ? uint8_t{255} : static_cast<uint8_t>(header.hops + 1);
  const auto rtt_ms = link.rtt ? std::chrono::duration_cast<std::chrono::milliseconds>(*link.rtt).count() : 0;
  BASE_LOG(info, kLinkManagerTarget, "link activated via LRRTT", {"link_id", hex_of(link.link_id)},
           {"rtt_ms", static_cast<int64_t>(rtt_ms)});
  if (link.on_established) link.on_established(link);
  notify_owner(manager.link_activated_tx, link.link_id);
}

// Writes both directions of the mapping. If one identity identifies on link A and then on link B,
// identified_links holds B alone, while by_link keeps an entry for each link. The mutex belongs to
// link_identities and covers only that table.
void lm_record_identity(LinkManager& manager, const Hash16& link_id, const Hash16& identity_hash) {
  manager.identified_links.insert_or_assign(identity_hash, link_id);
  std::lock_guard lock(manager.link_identities->mutex);
  manager.link_identities->by_link.insert_or_assign(link_id, identity_hash);
}

void lm_handle_identify(LinkManager& manager, LinkEntry& entry, ByteSpan payload) {
  link::Link& link = entry.link;
  // A copy, because the original lives in the entry that remove_link erases, and the id is needed
  // for that call.
  const Hash16 link_id = link.link_id;
  lm_count_inbound(link, payload.size());
  auto public_key = link::handle_link_identify(link, payload);
  if (!public_key) {
    BASE_LOG(warn, kLinkManagerTarget, "link identification failed", {"link_id", hex_of(link_id)},
             {"error", public_key.error().message()});
    return;
  }
  const Hash16 identity_hash = crypto::truncated_hash(*public_key);
  // A refused peer is torn down before anyone learns of it.
  if (manager.identify_filter && !(*manager.identify_filter)(link_id, identity_hash)) {
    BASE_LOG(info, kLinkManagerTarget, "link identification refused by filter", {"link_id", hex_of(link_id)},
             {"identity_hash", hex_of(identity_hash)});
    // After this call entry and link refer to an erased element, so the handler has to return
    // without touching them.
    remove_link(manager, link_id, link::LinkCloseReason::InitiatorClosed, true);
    return;
  }
  // Recorded before the notice goes out, so whoever reacts to PeerIdentified already finds the
  // identity in both tables.
  lm_record_identity(manager, link_id, identity_hash);
  notify_owner(manager.peer_identified_tx, PeerIdentified{link_id, identity_hash, entry.interface_id});
  BASE_LOG(info, kLinkManagerTarget, "remote peer identified on link — backchannel tracked",
           {"link_id", hex_of(link_id)}, {"remote_pub", hex_of(*public_key)}, {"identity_hash", hex_of(identity_hash)});
  if (link.on_identified) link.on_identified(link, *public_key);
}

void lm_handle_close(LinkManager& manager, LinkEntry& entry, ByteSpan payload) {
  lm_count_inbound(entry.link, payload.size());
  // A payload that does not check out leaves the link up; its bytes have been counted all the
  // same.
  if (!link::handle_link_close(entry.link, payload)) return;
  const Hash16 link_id = entry.link.link_id;
  BASE_LOG(info, kLinkManagerTarget, "link torn down by remote", {"link_id", hex_of(link_id)});
  remove_link(manager, link_id, link::LinkCloseReason::DestinationClosed, false);
}

void lm_handle_keepalive(LinkManager& manager, LinkEntry& entry, ByteSpan payload) {
  // Comes before the content check, so a keepalive reply (0xFE), which needs no answer, still
  // refreshes last_inbound and brings a Stale link back to Active.
  note_inbound(entry, payload.size(), manager.clock->now_mono());
  if (payload.empty() || payload[0] != kKeepaliveRequest) return;
  // Only the responder answers requests. The initiator stays silent, so two ends can't bounce
  // keepalives at each other.
  if (entry.link.initiator) {
    BASE_LOG(trace, kLinkManagerTarget, "ignoring keepalive request on initiator side",
             {"link_id", hex_of(entry.link.link_id)});
    return;
  }
  // The reply is counted but leaves last_outbound alone: it must not hold off our own keep-alives.
  queue_link_packet(manager, entry,
                    base::Bytes(build_link_packet(entry.link.link_id, PacketType::DATA, PacketContext::Keepalive,
                                                  ByteSpan(&kKeepaliveReply, 1))));
  // Raised by hand because send_link_packet would stamp last_outbound too. The one byte is the
  // payload; the header is not counted, as in send_link_packet.
  entry.link.tx_bytes += 1;
  entry.link.tx_packets += 1;
}

// The owner's slot for link data and the slot of its proof's ticket, both or neither.
struct LmDataSlots {
  base::Permit<ReceivedLinkData> owner;
  base::Permit<StoredProof> proof;
};

// Takes the proof slot first and the owner's second. If the second fails, the first permit is
// destroyed on return and its slot is free again. With both held, later steps can't fail for want
// of room.
std::optional<LmDataSlots> lm_reserve_data_slots(const LinkManager& manager) {
  auto proof = reserve_proof_slot(manager);
  if (!proof) return std::nullopt;
  auto owner = manager.link_data_tx->try_reserve(1);
  if (!owner) return std::nullopt;
  return LmDataSlots{std::move(*owner), std::move(*proof)};
}

// Hands the plaintext to the owner with the ticket of its proof: the proof goes out once the
// owner has stored it. A manager whose owner takes no link data proves it at once.
void lm_handle_data(LinkManager& manager, LinkEntry& entry, const base::Bytes& raw, const wire::ParsedHeader& parsed) {
  link::Link& link = entry.link;
  const ByteSpan payload = raw.span().subspan(parsed.header_len);
  note_inbound(entry, payload.size(), manager.clock->now_mono());
  // Without a derived key there is nothing to decrypt with; the packet is dropped with no proof,
  // as is one whose decryption fails.
  if (!link.derived_key) return;
  auto plaintext = link::link_decrypt(*link.derived_key, payload);
  if (!plaintext) return;
  // An unset gate accepts everything. A refusal comes before on_data and before any slot is
  // reserved, so the packet leaves no trace beyond the inbound counters and timestamps.
  if (manager.inbound_gate && !(*manager.inbound_gate)()) {
    BASE_LOG(debug, kLinkManagerTarget, "link data left unproven — owner declines inbound data",
             {"link_id", hex_of(link.link_id)});
    return;
  }
  // The proof names the packet as it travelled, so the hash is taken over the raw bytes and not
  // over the plaintext.
  const Hash32 packet_hash = wire::packet_hash(raw.span(), parsed.header.header_type);
  if (!manager.link_data_tx) {
    if (link.on_data) link.on_data(*plaintext);
    send_stored_proof(manager, StoredProof{link.link_id, packet_hash});
    return;
  }
  // Reserved before on_data runs: when there is no room, the callback does not see the packet
  // either, and delivery and proof stay in step.
  auto slots = lm_reserve_data_slots(manager);
  if (!slots) {
    BASE_LOG(debug, kLinkManagerTarget, "link data left unproven — owner channel full or closed",
             {"link_id", hex_of(link.link_id)});
    return;
  }
  // Must run before the send below, which moves the plaintext away.
  if (link.on_data) link.on_data(*plaintext);
  ProofTicket ticket = stored_proof_ticket(std::move(slots->proof), StoredProof{link.link_id, packet_hash});
  slots->owner.send(ReceivedLinkData{std::move(*plaintext), link.link_id, std::move(ticket)});
  BASE_LOG(debug, kLinkManagerTarget, "link data packet decrypted and forwarded — proof waits for the owner",
           {"link_id", hex_of(link.link_id)});
}

// A range test on the context byte: any context whose value lies between Resource and ResourceRcl
// goes to the resource handler, so a new context with a value in that span would land there too.
bool lm_is_resource_context(PacketContext context) {
  const uint8_t byte = wire::context_byte(context);
  return byte >= wire::context_byte(PacketContext::Resource) && byte <= wire::context_byte(PacketContext::ResourceRcl);
}

void lm_dispatch(LinkManager& manager, LinkEntry& entry, const base::Bytes& raw, const wire::ParsedHeader& parsed) {
  const wire::PacketHeader& header = parsed.header;
  const ByteSpan payload = raw.span().subspan(parsed.header_len);
  const PacketContext context = header.context;
  // Type and context are tested together. A PROOF with a resource context falls through to the
  // next branch, and a DATA packet with context None or LinkProof is ordinary link data.
  if (header.packet_type == PacketType::PROOF &&
      (context == PacketContext::None || context == PacketContext::LinkProof)) {
    handle_link_packet_proof(manager, header.dest_hash, payload);
  } else if (lm_is_resource_context(context)) {
    handle_link_resource_packet(manager, entry, raw, parsed);
  } else if (context == PacketContext::Request) {
    handle_link_request_packet(manager, entry, raw, parsed);
  } else if (context == PacketContext::Response) {
    handle_link_response_packet(manager, entry, payload);
  } else if (context == PacketContext::Channel) {
    handle_link_channel_packet(manager, header.dest_hash, raw, parsed);
  } else if (context == PacketContext::Keepalive) {
    lm_handle_keepalive(manager, entry, payload);
  } else if (context == PacketContext::LinkIdentify) {
    lm_handle_identify(manager, entry, payload);
  } else if (context == PacketContext::LinkClose) {
    lm_handle_close(manager, entry, payload);
  } else if (context == PacketContext::Lrrtt) {
    lm_handle_rtt(manager, entry, header, payload);
  } else {
    // The fallback takes every context not named above, Command for one, and treats its payload as
    // encrypted link data.
    lm_handle_data(manager, entry, raw, parsed);
  }
}

}  // namespace

void handle_inbound_link_packet(LinkManager& manager, const base::Bytes& raw) {
  auto parsed = wire::parse_packet_header(raw.span());
  if (!parsed) {
    BASE_LOG(warn, kLinkManagerTarget, "link_manager: packet header parse failed", {"error", parsed.error().message()},
             {"raw_len", raw.size()});
    return;
  }
  // Relies on the parser accepting no packet shorter than its own header; otherwise this unsigned
  // subtraction would wrap.
  const size_t data_len = raw.size() - parsed->header_len;
  // In a link packet the destination hash is the link id, so it serves directly as the key.
  auto it = manager.links.find(parsed->header.dest_hash);
  if (it == manager.links.end()) {
    notify_owner(manager.raw_packet_tx, raw);
    BASE_LOG(debug, kLinkManagerTarget, "link_manager: non-link packet forwarded to application (raw)",
             {"dest", hex_of(parsed->header.dest_hash)}, {"data_len", data_len});
    return;
  }
  BASE_LOG(debug, kLinkManagerTarget, "inbound link packet", {"link_id", hex_of(parsed->header.dest_hash)},
           {"context", wire::debug_name(parsed->header.context)}, {"data_len", data_len});
  lm_dispatch(manager, it->second, raw, *parsed);
}

// The payload is appended as given, so a caller that needs encryption does it first. With the
// 19-byte header, a one-byte keepalive makes a 20-byte packet.
ByteVec build_link_packet(const Hash16& link_id, wire::PacketType type, wire::PacketContext context,
                          ByteSpan payload) {
  wire::PacketHeader header;
  header.destination_type = wire::DestinationType::LINK;
  header.packet_type = type;
  header.context = context;
  header.dest_hash = link_id;
  ByteVec raw = wire::pack_packet_header(header);
  base::append(raw, payload);
  return raw;
}

// Changes no counters, and the result of the send is discarded, so a caller cannot tell a queued
// packet from a dropped one.
void queue_link_packet(const LinkManager& manager, const LinkEntry& entry, base::Bytes raw) {
  // A link id is never announced, so the transport has no path for it: the packet goes back
  // the way the link came in.
  transport::OutboundPacket packet{std::move(raw), entry.link.link_id};
  (void)manager.transport_tx.try_send(transport::cmd::OutboundAttached{std::move(packet), entry.interface_id});
}

base::Bytes send_link_packet(LinkManager& manager, LinkEntry& entry, wire::PacketType type,
                             wire::PacketContext context, ByteSpan payload) {
  base::Bytes raw(build_link_packet(entry.link.link_id, type, context, payload));
  // Counted before queueing, so a packet dropped by a full inbox still shows in the tx counters
  // and in last_outbound.
  entry.link.tx_bytes += payload.size();
  entry.link.tx_packets += 1;
  entry.link.last_outbound = manager.clock->now_mono();
  queue_link_packet(manager, entry, raw);
  return raw;
}

// Only Stale is lifted to Active; a link in Handshake keeps its state however much traffic
// arrives. stale_since is cleared with the state so that the two agree.
void note_inbound(LinkEntry& entry, size_t data_len, base::MonoInstant now) {
  link::Link& link = entry.link;
  link.last_inbound = now;
  if (link.state == LinkState::Stale) {
    link.state = LinkState::Active;
    link.stale_since.reset();
  }
  lm_count_inbound(link, data_len);
}

std::optional<ByteVec> prove_link_packet(const LinkManager& manager, const link::Link& link,
                                         const Hash32& packet_hash) {
  // The proof identity path further down passes no link state to its signer, so this check is what
  // stops it from proving on a link still in Handshake.
  if (link.state != LinkState::Active && link.state != LinkState::Stale) return std::nullopt;
  // The peer checks a proof against the key it knows this end by: the initiator's own link
  // key, the responder's destination key.
  if (link.initiator) {
    auto proof = link::link_prove_packet(link, packet_hash);
    return proof ? std::optional<ByteVec>(std::move(*proof)) : std::nullopt;
  }
  // A signing key takes precedence over the proof identity. If signing with it fails the result is
  // empty; the identity is not tried as a second choice.
  if (manager.signing_key) {
    auto proof = link::link_prove_packet_with_key(link.state, *manager.signing_key, packet_hash);
    return proof ? std::optional<ByteVec>(std::move(*proof)) : std::nullopt;
  }
  if (!manager.proof_identity) return std::nullopt;
  auto signature = identity::identity_sign(*manager.proof_identity, packet_hash);
  if (!signature) return std::nullopt;
  // Layout of the proof: the 32-byte packet hash, then the 64-byte signature over that hash, 96
  // bytes in all.
  ByteVec proof(packet_hash.begin(), packet_hash.end());
  base::append(proof, *signature);
  return proof;
}

}  // namespace rns::link_service
