#pragma once
// An Opportunistic message as one Reticulum DATA packet: the packed message without its
// destination hash, encrypted for the recipient, behind a header for the destination.
// The recipient proves the packet's hash; the router watches for that proof with a receipt.

#include <expected>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "lxmf-core/message.hpp"
#include "lxmf-core/router.hpp"
#include "rns-identity/identity.hpp"

namespace lxmf {

// Largest packet the transport carries.
inline constexpr size_t kPacketMtu = 500;

struct OpportunisticPacket {
  ByteVec raw;
  Hash32 packet_hash{};
  // The recipient's Ed25519 key: the receipt takes only a proof made with it.
  std::optional<rns::crypto::Key32> recipient_key;
};

struct OpportunisticError {
  enum class Kind { PackFailed, EncryptFailed, ExceedsMtu, TransportUnavailable, TransportRefused };
  Kind kind = Kind::PackFailed;
  std::string text;
  size_t packet_length = 0;  // ExceedsMtu
  // The display text.
  std::string message() const { return text; }
};

// The packet for `message` (signed, stamp included) encrypted for `recipient`, to its ratchet
// when one is given; ExceedsMtu when the packet would be longer than 500 bytes.
std::expected<OpportunisticPacket, OpportunisticError> build_opportunistic_packet(
    const LxmfMessage& message, const rns::identity::Identity& recipient,
    const std::optional<rns::crypto::Key32>& ratchet = std::nullopt);

// Hands the packet to the transport without waiting and, for a message with a hash and a
// recipient key, asks for a receipt keyed by the hash's hexadecimal text, resolved only by a
// proof made with that key, under the transport's own time-out (a late proof still counts).
// A refused receipt only logs.
std::expected<void, OpportunisticError> send_opportunistic_packet(const LxmfRouter& router, const LxmfMessage& message,
                                                                  const OpportunisticPacket& packet);

}  // namespace lxmf
