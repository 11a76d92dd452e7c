#pragma once
// What the transport hands to the layers above: the events on a local destination's channel
// (DestinationEvent) and the announces an announce handler receives (ReceivedAnnounce).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "base/clock.hpp"

namespace rns::transport {

using base::Hash16;
using base::Hash32;
using NameHash = std::array<uint8_t, 10>;
using PublicKey = std::array<uint8_t, 64>;  // X25519 (32) | Ed25519 (32)
using Key32 = std::array<uint8_t, 32>;

// What an announce handler receives.
struct ReceivedAnnounce {
  Hash16 destination_hash{};
  Hash32 packet_hash{};
  NameHash name_hash{};
  Hash16 identity_hash{};
  PublicKey public_key{};
  std::optional<Key32> ratchet;
  std::optional<base::ByteVec> app_data;
  uint8_t hops = 0;
  bool is_path_response = false;
};

// ---- Events of a local destination ----

// The destination should announce itself (on `attached_interface` only, when given).
struct AnnounceRequested {
  std::optional<uint64_t> attached_interface;
  std::string app_name;  // empty when the sender does not know it
  std::optional<base::ByteVec> tag;
  bool path_response = false;
};

// A packet addressed to the destination (or to one of its links).
struct InboundPacket {
  base::Bytes raw;
  uint64_t interface_id = 0;
};

// A link request addressed to the destination.
struct LinkRequest {
  base::Bytes raw;
  uint64_t interface_id = 0;
};

// A registered receipt was proven.
struct DeliveryProof {
  base::ByteVec msg_id;
  base::MonoDuration rtt{};
};

// The transport never sends the next two. Nothing in the transport says what their number
// means: the receiving side (the link manager, the messenger runtime) may put them on its own
// channel, to tell its loop something alongside the transport's events.

// A signal the receiving side posts to its own channel, identified by `value`.
struct ReceiverSignal {
  uint64_t value = 0;
};
// A value the receiving side passes to its own loop through the same channel.
struct ReceiverValue {
  uint64_t value = 0;
};

using DestinationEvent =
    std::variant<AnnounceRequested, InboundPacket, LinkRequest, DeliveryProof, ReceiverSignal, ReceiverValue>;

}  // namespace rns::transport
