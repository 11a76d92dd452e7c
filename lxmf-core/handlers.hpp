#pragma once
// Delivery and propagation announces: their application data, the announce packets, and the
// readers of other nodes' announce data.
//
// Delivery app data:    [display name bin | nil, stamp cost | nil, [0], ([1, 7, {"s": status}])]
// Propagation app data: [false, now, enabled, transfer limit, sync limit,
//                        [stamp cost, second cost, peering cost], {0: metadata} | {}]

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/ratchet.hpp"

namespace lxmf {

using base::ByteSpan;
using base::ByteVec;
using base::Hash16;

// Largest announce packet that fits one Reticulum packet.
inline constexpr size_t kAnnouncePacketLimit = 500;
// Longest status text, in UTF-8 bytes, that the capability block carries.
inline constexpr size_t kStatusTextLimit = 50;
// Capability flags: this system's client, games, chat.
inline constexpr uint8_t kCapabilityFlags = 0x07;

// An error with its display text.
struct AnnounceBuildError {
  std::string text;
  std::string message() const { return text; }
  friend bool operator==(const AnnounceBuildError&, const AnnounceBuildError&) = default;
};

// What the LXMF manager holds for its delivery announce.
struct DeliveryAnnounceInputs {
  Hash16 delivery_destination_hash{};
  ByteVec display_name;
  bool stamp_cost_enabled = false;
  uint8_t inbound_stamp_cost = 0;
  bool capabilities_on = false;
  std::string status_text;
  // Null when ratchets are off; rotated here when due.
  rns::identity::RatchetRing* ratchets = nullptr;
};

// What the LXMF manager holds for its propagation announce.
struct PropagationAnnounceInputs {
  Hash16 propagation_destination_hash{};
  bool propagation_enabled = false;
  uint64_t transfer_limit = 256;
  uint64_t sync_limit = 10'240;
  uint8_t stamp_cost = 16;
  uint8_t second_cost = 3;
  uint8_t peering_cost = 18;
  std::optional<ByteVec> node_metadata;
};

// A propagation node's announce data as read.
struct PropagationAnnounce {
  uint64_t timebase = 0;
  bool node_state = false;
  uint64_t transfer_limit = 0;
  uint64_t sync_limit = 0;
  uint8_t stamp_cost = 0;
  uint8_t second_cost = 0;
  uint8_t peering_cost = 0;
  std::map<uint8_t, ByteVec> metadata;
  friend bool operator==(const PropagationAnnounce&, const PropagationAnnounce&) = default;
};

// Status text without NULs, with line breaks and tabs as spaces, trimmed; refused above 50 bytes.
std::expected<std::string, AnnounceBuildError> sanitize_status_text(std::string_view status);
// The delivery announce's application data.
ByteVec build_delivery_app_data(const DeliveryAnnounceInputs& inputs);
// The delivery announce packet signed by `identity`; rotates a due ratchet first and then
// calls `save_crypto_state`.
std::expected<ByteVec, AnnounceBuildError> build_delivery_announce(const rns::identity::Identity& identity,
                                                                   const DeliveryAnnounceInputs& inputs,
                                                                   bool path_response,
                                                                   const std::function<void()>& save_crypto_state,
                                                                   const base::Clock& clock = base::system_clock());
// The propagation announce's application data, stamped with `now`.
ByteVec build_propagation_app_data(const PropagationAnnounceInputs& inputs, double now);
// The propagation announce packet.
std::expected<ByteVec, AnnounceBuildError> build_propagation_announce(
    const rns::identity::Identity& identity, const PropagationAnnounceInputs& inputs,
    const base::Clock& clock = base::system_clock());
// A propagation node's announce data; nothing when it does not read as one.
std::optional<PropagationAnnounce> parse_pn_announce_app_data(ByteSpan app_data);
// Compression support in delivery app data: 0 unknown, 1 unsupported, 2 supported.
uint8_t check_msgpack_app_data(ByteSpan app_data);

}  // namespace lxmf
