/*
 * Takes channel packets in from a link's peer and matches incoming proofs to packets sent earlier.
 * An incoming envelope is decrypted, room for its messages is reserved with the owner, and only
 * then does the protocol channel take it; the proof and the delivery follow. An incoming proof is
 * checked against the peer's signing key, then credited to the link's channel or, when the channel
 * does not know the packet, passed to the owner. The channel sits in the LinkEntry and is made on
 * first use by either direction.
 */
#include "rns-link-service/link_manager/channel.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-link-service/link_manager/packets.hpp"
#include "rns-link/link_traffic.hpp"

namespace rns::link_service {
namespace {

using link::LinkState;
using ChannelPermit = base::Permit<ReceivedChannelMessage>;

std::optional<double> lm_rtt_seconds(const link::Link& link) {
  if (!link.rtt) return std::nullopt;
  return std::chrono::duration<double>(*link.rtt).count();
}

// How many messages the channel would deliver if it took this envelope now.
size_t lm_messages_due(const protocol::Channel& channel, ByteSpan envelope) {
  // Counts without changing the channel. With 7 expected, envelope 7 and 8, 9, 11 waiting in the
  // ring give 3, since the gap at 10 ends the run. An envelope that is out of turn or does not
  // parse gives 0. The casts let the sequence wrap from 65535 to 0.
  auto view = protocol::parse_envelope(envelope);
  if (!view || view->sequence != channel.next_rx_sequence) return 0;
  size_t due = 1;
  uint16_t next = static_cast<uint16_t>(channel.next_rx_sequence + 1);
  for (const auto& waiting : channel.rx_ring) {
    if (waiting.sequence != next) break;
    ++due;
    ++next;
  }
  return due;
}

// Reserves the owner's room for `due` messages. False when the owner's channel is full.
bool lm_reserve_messages(const LinkManager& manager, size_t due, std::optional<ChannelPermit>& permit) {
  // Nothing due or no owner channel counts as success with the permit left unset, so the caller
  // goes on without delivering.
  if (due == 0 || !manager.channel_message_tx) return true;
  const auto& tx = *manager.channel_message_tx;
  // More than the channel can ever hold would wait forever: take all of it once it is empty.
  auto reserved = tx.try_reserve(std::min(due, tx.capacity()));
  if (reserved) {
    permit.emplace(std::move(*reserved));
    return true;
  }
  // Only a full channel holds the envelope back. Any other failure, such as a closed channel,
  // gives true without a permit.
  return !reserved.error().is_full();
}

void lm_deliver_messages(const Hash16& link_id, std::vector<protocol::ChannelMessage> messages,
                         std::optional<ChannelPermit>& permit) {
  // No permit means there is nowhere to deliver, or nothing was due.
  if (!permit) return;
  for (auto& message : messages) {
    // Reached when more was due than the owner channel's whole capacity: with a capacity of 4 and
    // 6 due, 4 are sent and the last 2 are logged and dropped.
    if (permit->remaining() == 0) {
      BASE_LOG(warn, kLinkManagerTarget, "channel message dropped — more due at once than the owner channel holds",
               {"link_id", hex_of(link_id)}, {"message_type", message.message_type});
      continue;
    }
    permit->send(ReceivedChannelMessage{std::move(message.payload), link_id, message.message_type});
  }
}

// The proof covers the hash of the whole raw packet as it came in, header included, not of the
// decrypted envelope.
void lm_prove_channel_packet(LinkManager& manager, LinkEntry& entry, const base::Bytes& raw,
                             const wire::ParsedHeader& parsed) {
  const Hash32 packet_hash = wire::packet_hash(raw.span(), parsed.header.header_type);
  auto proof = prove_link_packet(manager, entry.link, packet_hash);
  if (!proof) return;
  send_link_packet(manager, entry, wire::PacketType::PROOF, wire::PacketContext::None, *proof);
  BASE_LOG(debug, kLinkManagerTarget, "delivery proof sent for channel packet", {"link_id", hex_of(entry.link.link_id)},
           {"proof_len", proof->size()});
}

// The payload is a 32-byte packet hash followed by the signature over that hash. The caller must
// have checked its length, because the copy and first(32) do not.
bool lm_proof_verifies(const link::Link& link, ByteSpan payload) {
  if (!link.peer_ed25519_public) return false;
  crypto::Signature signature{};
  std::copy_n(payload.begin() + 32, signature.size(), signature.begin());
  return crypto::ed25519_verify(*link.peer_ed25519_public, payload.first(32), signature).has_value();
}

}  // namespace

// The pointer goes into the entry and is good only while the entry and its channel stay in place.
// The round-trip time is read here once, as 0.0 when none is measured yet; later values reach the
// channel with each delivery proof.
protocol::Channel* ensure_link_channel(LinkEntry& entry) {
  if (entry.channel) return &*entry.channel;
  auto key = link::link_derived_key(entry.link);
  if (!key) return nullptr;
  entry.channel = protocol::new_channel(entry.link.link_id, std::move(key), lm_rtt_seconds(entry.link).value_or(0.0));
  return &*entry.channel;
}

void handle_link_channel_packet(LinkManager& manager, const Hash16& link_id, const base::Bytes& raw,
                                const wire::ParsedHeader& parsed) {
  auto it = manager.links.find(link_id);
  if (it == manager.links.end()) return;
  LinkEntry& entry = it->second;
  const ByteSpan payload = raw.span().subspan(parsed.header_len);
  // Runs before the checks below, so packets that are then refused are noted as well.
  note_inbound(entry, payload.size(), manager.clock->now_mono());
  if (entry.link.state != LinkState::Active) {
    BASE_LOG(debug, kLinkManagerTarget, "channel data received before active link", {"link_id", hex_of(link_id)},
             {"state", link::link_state_name(entry.link.state)});
    return;
  }
  protocol::Channel* channel = ensure_link_channel(entry);
  if (!channel) {
    BASE_LOG(debug, kLinkManagerTarget, "channel data received before session keys were available",
             {"link_id", hex_of(link_id)});
    return;
  }
  // Proven means delivered for the peer: the owner's room is reserved before the channel takes
  // the envelope, and an envelope the channel did not take stays unproven to come again.
  auto envelope = link::link_decrypt(*channel->key, payload);
  if (!envelope) {
    BASE_LOG(warn, kLinkManagerTarget, "channel data processing failed", {"link_id", hex_of(link_id)},
             {"error", protocol::ChannelError{protocol::ChannelError::Kind::Closed}.message()});
    return;
  }
  std::optional<ChannelPermit> permit;
  // The count must come before channel_accept_envelope, which works on the same channel state that
  // lm_messages_due reads.
  if (!lm_reserve_messages(manager, lm_messages_due(*channel, *envelope), permit)) {
    BASE_LOG(debug, kLinkManagerTarget, "channel data left unproven — owner channel full",
             {"link_id", hex_of(link_id)});
    return;
  }
  auto receipt = protocol::channel_accept_envelope(*channel, *envelope);
  if (!receipt) {
    BASE_LOG(warn, kLinkManagerTarget, "channel data processing failed", {"link_id", hex_of(link_id)},
             {"error", receipt.error().message()});
    return;
  }
  // An envelope the channel did not take gets neither proof nor delivery.
  if (!receipt->taken) return;
  lm_prove_channel_packet(manager, entry, raw, parsed);
  lm_deliver_messages(link_id, std::move(receipt->delivered), permit);
}

void handle_link_packet_proof(LinkManager& manager, const Hash16& link_id, ByteSpan payload) {
  auto it = manager.links.find(link_id);
  if (it == manager.links.end()) return;
  LinkEntry& entry = it->second;
  const base::MonoInstant now = manager.clock->now_mono();
  if (payload.size() < link::kLinkProofSize) {
    BASE_LOG(warn, kLinkManagerTarget, "short link packet proof ignored", {"link_id", hex_of(link_id)},
             {"proof_len", payload.size()});
    return;
  }
  Hash32 packet_hash{};
  std::copy_n(payload.begin(), packet_hash.size(), packet_hash.begin());
  // The signature is checked before any link state changes, so a bad proof can neither refresh
  // last_inbound nor bring a Stale link back to Active.
  if (!lm_proof_verifies(entry.link, payload)) {
    BASE_LOG(warn, kLinkManagerTarget, "invalid link packet proof ignored", {"link_id", hex_of(link_id)},
             {"packet_hash", hex_of(packet_hash)});
    return;
  }
  // Only a proof the peer made shows it is still there.
  entry.link.last_inbound = now;
  if (entry.link.state == LinkState::Stale) {
    entry.link.state = LinkState::Active;
    entry.link.stale_since.reset();
  }
  if (entry.channel) {
    // The hash was tied to a sequence by track_channel_packet when the message was sent. A match
    // ends here, so the owner gets no LinkPacketProven for channel packets that are still tracked.
    if (auto sequence = protocol::channel_mark_delivered(*entry.channel, packet_hash, lm_rtt_seconds(entry.link))) {
      entry.link.last_proof = now;
      BASE_LOG(debug, kLinkManagerTarget, "channel packet delivery proof accepted", {"link_id", hex_of(link_id)},
               {"sequence", *sequence}, {"packet_hash", hex_of(packet_hash)});
      return;
    }
  }
  notify_owner(manager.packet_proof_tx, LinkPacketProven{packet_hash, link_id});
}

}  // namespace rns::link_service
