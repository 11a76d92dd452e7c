#include "lxst-core/link_packets.hpp"

#include <optional>

#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/hardware_signer.hpp"
#include "rns-link/key_derivation.hpp"

namespace lxst {

namespace {

using rns::link::Link;
using rns::link::LinkState;
using rns::wire::PacketContext;

base::ByteVec link_packet(const base::Hash16& link_id, PacketContext context, base::ByteSpan payload) {
  rns::wire::PacketHeader header;
  header.destination_type = rns::wire::DestinationType::LINK;
  header.packet_type = rns::wire::PacketType::DATA;
  header.context = context;
  header.dest_hash = link_id;
  base::ByteVec raw;
  raw.reserve(rns::wire::kHeader1Size + payload.size());
  rns::wire::append_packet_header(header, raw);
  raw.insert(raw.end(), payload.begin(), payload.end());
  return raw;
}

std::expected<base::ByteVec, TelephonyError> encrypt_on_link(const Link& link, base::ByteSpan plaintext) {
  if (!link.derived_key) return std::unexpected(TelephonyError::link_operation("encryption failed"));
  auto encrypted = rns::link::link_encrypt(*link.derived_key, plaintext);
  if (!encrypted) return std::unexpected(TelephonyError::link_operation(encrypted.error().message()));
  return std::move(*encrypted);
}

std::expected<void, TelephonyError> send_signal(const rns::transport::TransportInbox& transport, const Link& link,
                                                LxstSignal signal) {
  const LxstPacket packet{{signal}, {}};
  auto encoded = encode_lxst_packet(packet);
  if (!encoded) return std::unexpected(TelephonyError::boundary(ReticulumBoundaryError::core(encoded.error())));
  auto sealed = seal_lxst_packet(link, *encoded);
  if (!sealed) return std::unexpected(TelephonyError::boundary(sealed.error()));
  auto queued = queue_outbound(transport, std::move(sealed->raw), link.link_id);
  if (!queued) {
    return std::unexpected(TelephonyError::boundary(ReticulumBoundaryError::of(
        queued.error().is_full() ? ReticulumBoundaryError::Kind::OutboundFull : ReticulumBoundaryError::Kind::OutboundClosed)));
  }
  return {};
}

std::expected<void, TelephonyError> identify_on_link(const rns::transport::TransportInbox& transport,
                                                     const Link& link, const rns::identity::Identity& identity) {
  // Only the side that opened the link proves who it is, and only once the link is up.
  if (!link.initiator || link.state != LinkState::Active) {
    return std::unexpected(TelephonyError::link_operation("encryption failed"));
  }
  base::ByteVec signed_data;
  signed_data.reserve(16 + 64);
  base::append(signed_data, link.link_id);
  base::append(signed_data, identity.public_key());
  const std::optional<rns::crypto::Signature> signature = rns::identity::identity_sign(identity, signed_data);
  if (!signature) {
    if (rns::identity::security_key_removed(identity))
      return std::unexpected(TelephonyError::of(TelephonyError::Kind::SecurityKeyRemoved));
    return std::unexpected(TelephonyError::link_operation("encryption failed"));
  }
  base::ByteVec plaintext;
  plaintext.reserve(128);
  base::append(plaintext, identity.public_key());
  base::append(plaintext, *signature);
  auto encrypted = encrypt_on_link(link, plaintext);
  if (!encrypted) return std::unexpected(encrypted.error());
  return send_link_packet(transport, link.link_id, PacketContext::LinkIdentify, *encrypted);
}

std::expected<void, TelephonyError> close_call_link(const rns::transport::TransportInbox& transport, Link& link) {
  if (link.state == LinkState::Closed) return {};
  const auto reason =
      link.initiator ? rns::link::LinkCloseReason::InitiatorClosed : rns::link::LinkCloseReason::DestinationClosed;
  if (!link.derived_key) {
    rns::link::close_link(link, reason);
    return {};
  }
  // Encrypted before closing: the close wipes the keys.
  auto encrypted = encrypt_on_link(link, link.link_id);
  if (!encrypted) return std::unexpected(encrypted.error());
  rns::link::close_link(link, reason);
  return send_link_packet(transport, link.link_id, PacketContext::LinkClose, *encrypted);
}

}  // namespace

std::expected<void, base::ChannelError> queue_outbound(const rns::transport::TransportInbox& transport,
                                                       base::ByteVec raw, const base::Hash16& destination) {
  rns::transport::cmd::Outbound outbound{{base::Bytes(std::move(raw)), destination}};
  auto sent = transport.try_send(std::move(outbound));
  if (!sent) return std::unexpected(sent.error().error);
  return {};
}

TelephonyError transport_queue_error(const base::ChannelError& error) {
  return TelephonyError::of(error.is_full() ? TelephonyError::Kind::TransportFull : TelephonyError::Kind::TransportClosed);
}

std::expected<OutboundLinkPacket, ReticulumBoundaryError> seal_lxst_packet(const Link& link, base::ByteSpan plaintext) {
  if (link.state != LinkState::Active) return std::unexpected(ReticulumBoundaryError::not_active(link.state));
  if (plaintext.size() > link.mdu) return std::unexpected(ReticulumBoundaryError::too_long(plaintext.size(), link.mdu));
  if (!link.derived_key) return std::unexpected(ReticulumBoundaryError::encryption("encryption failed"));
  auto encrypted = rns::link::link_encrypt(*link.derived_key, plaintext);
  if (!encrypted) return std::unexpected(ReticulumBoundaryError::encryption(encrypted.error().message()));
  OutboundLinkPacket packet;
  packet.raw = link_packet(link.link_id, PacketContext::None, *encrypted);
  packet.packet_hash = rns::wire::packet_hash(packet.raw, rns::wire::HeaderType::Header1);
  packet.link_id = link.link_id;
  return packet;
}

std::expected<void, TelephonyError> send_link_packet(const rns::transport::TransportInbox& transport,
                                                     const base::Hash16& link_id, PacketContext context,
                                                     base::ByteSpan encrypted) {
  auto queued = queue_outbound(transport, link_packet(link_id, context, encrypted), link_id);
  if (!queued) return std::unexpected(transport_queue_error(queued.error()));
  return {};
}

std::expected<void, TelephonyError> apply_link_effect(const rns::transport::TransportInbox& transport, Link& link,
                                                      const rns::identity::Identity& identity,
                                                      const CallEffect& effect) {
  switch (effect.kind) {
    case CallEffect::Kind::SendSignal:
      return send_signal(transport, link, effect.signal);
    case CallEffect::Kind::IdentifyOnLink:
      return identify_on_link(transport, link, identity);
    case CallEffect::Kind::CloseLink:
      return close_call_link(transport, link);
    default:
      return {};
  }
}

std::expected<void, TelephonyError> announce_telephony(TelephonyState& state) {
  auto announce = rns::identity::build_announce(state.identity, "lxst.telephony", std::nullopt, std::nullopt, *state.clock);
  if (!announce) {
    const bool removed = rns::identity::security_key_removed(state.identity);
    return std::unexpected(TelephonyError::of(removed ? TelephonyError::Kind::SecurityKeyRemoved
                                                      : TelephonyError::Kind::NoSigningKey));
  }
  base::ByteVec raw = rns::identity::announce_packet(state.destination_hash, false,
                                                     rns::identity::pack_announce_data(*announce));
  auto queued = queue_outbound(state.transport, std::move(raw), state.destination_hash);
  if (!queued) return std::unexpected(transport_queue_error(queued.error()));
  return {};
}

}  // namespace lxst
