/*
 * Turns one message into a single encrypted packet and hands it to the transport in two separate
 * steps. The build step touches no router state and returns the raw bytes with the packet hash and
 * the recipient's signing key. The send step queues those bytes first and then registers a receipt
 * made from the same hash and key, so both must come from the same build. Errors before the packet
 * is queued reach the caller, while a refused receipt does not.
 */
#include "lxmf-core/delivery/opportunistic.hpp"

#include <memory>

#include "base/log.hpp"
#include "rns-transport/commands.hpp"
#include "rns-wire/packet.hpp"

namespace lxmf {

namespace {

constexpr std::string_view kOpportunisticTarget = "lxmf_core::router";

// Leaves packet_length at 0; the size check fills it in for ExceedsMtu.
OpportunisticError opportunistic_error(OpportunisticError::Kind kind, std::string text) {
  return OpportunisticError{kind, std::move(text), 0};
}

}  // namespace

std::expected<OpportunisticPacket, OpportunisticError> build_opportunistic_packet(
    const LxmfMessage& message, const rns::identity::Identity& recipient,
    const std::optional<rns::crypto::Key32>& ratchet) {
  using Kind = OpportunisticError::Kind;
  auto packed = pack_lxmf_message(message);
  if (!packed) return std::unexpected(opportunistic_error(Kind::PackFailed, packed.error().message()));
  // Guards the subspan(16) below, which needs at least 16 bytes, and also refuses a message that
  // would leave nothing to encrypt.
  if (packed->size() <= 16) {
    return std::unexpected(
        opportunistic_error(Kind::PackFailed, "packed LXMF message missing opportunistic payload tail"));
  }
  // The destination hash travels in the header, so it is left out of the ciphertext.
  auto ciphertext = rns::identity::identity_encrypt(recipient, ByteSpan(*packed).subspan(16), ratchet);
  if (!ciphertext) return std::unexpected(opportunistic_error(Kind::EncryptFailed, ciphertext.error().message()));

  rns::wire::PacketHeader header;
  header.destination_type = rns::wire::DestinationType::SINGLE;
  header.packet_type = rns::wire::PacketType::DATA;
  header.dest_hash = message.destination_hash;
  OpportunisticPacket packet;
  packet.raw = rns::wire::pack_packet_header(header);
  packet.raw.insert(packet.raw.end(), ciphertext->begin(), ciphertext->end());
  // The limit applies to header and ciphertext together: 500 bytes pass, 501 are refused with that
  // length in the error.
  if (packet.raw.size() > kPacketMtu) {
    OpportunisticError error = opportunistic_error(Kind::ExceedsMtu, "outbound LXMF packet exceeds MTU");
    error.packet_length = packet.raw.size();
    return std::unexpected(std::move(error));
  }
  packet.packet_hash = rns::wire::packet_hash(packet.raw, rns::wire::HeaderType::Header1);
  packet.recipient_key = recipient.ed25519_public();
  return packet;
}

std::expected<void, OpportunisticError> send_opportunistic_packet(const LxmfRouter& router, const LxmfMessage& message,
                                                                  const OpportunisticPacket& packet) {
  using Kind = OpportunisticError::Kind;
  namespace cmd = rns::transport::cmd;
  if (!router.transport_sender) {
    return std::unexpected(opportunistic_error(Kind::TransportUnavailable, "transport unavailable"));
  }
  // The packet is const here, so its bytes are copied and the caller can still use it after the
  // send.
  cmd::Outbound outbound{{base::Bytes(packet.raw), message.destination_hash}};
  if (auto sent = router.transport_sender->try_send(std::move(outbound)); !sent) {
    return std::unexpected(opportunistic_error(Kind::TransportRefused, transport_send_error_text(sent.error().error)));
  }
  // Without the recipient's key any node could forge the proof: no receipt then.
  if (!message.hash || !packet.recipient_key) return {};
  const std::string id_text = base::to_hex(*message.hash);
  // The receipt carries the packet hash twice: in full, and as its first 16 bytes.
  Hash16 truncated{};
  std::copy_n(packet.packet_hash.begin(), truncated.size(), truncated.begin());
  cmd::RegisterReceipt receipt{ByteVec(id_text.begin(), id_text.end()), std::nullopt, truncated, packet.packet_hash};
  receipt.recipient_key = std::make_unique<const rns::crypto::Key32>(*packet.recipient_key);
  // The packet is already queued at this point, so reporting an error would make a sent message
  // look unsent.
  if (auto sent = router.transport_sender->try_send(std::move(receipt)); !sent) {
    BASE_LOG(warn, kOpportunisticTarget, "receipt registration drop", {"msg_id", id_text},
             {"error", transport_send_error_text(sent.error().error)});
  }
  return {};
}

}  // namespace lxmf
