#pragma once
// The Bluetooth mesh frame format: a packet that fits one characteristic write or notification
// goes raw; a longer one, or one whose first byte looks like a fragment header, is cut into
// fragments with a 5-byte header (kind, index, total; big-endian) and joined again per peer.

#include "base/bytes.hpp"
#include "base/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace rns::iface::ble {

inline constexpr size_t kBleFragmentHeader = 5;
// Receivers take at most this many fragments of one packet; senders drop larger packets.
inline constexpr size_t kBleMaxFragments = 64;
inline constexpr base::MonoDuration kBlePartialLifetime = std::chrono::seconds(30);
// Frame sizes: notifications by the peripheral role, writes by the central role.
inline constexpr size_t kBleNotifyFrame = 244;
inline constexpr size_t kBleWriteFrame = 182;
inline constexpr uint8_t kBleKeepalive = 0x00;

enum class BleFragmentKind : uint8_t { Start = 0x01, Middle = 0x02, End = 0x03 };

// One half-received packet: the frame received for each index (empty until then; a stored
// frame always holds its 5-byte header, the payload follows it), and when its START came.
struct PartialBlePacket {
  uint16_t total = 0;
  base::MonoInstant started{};
  std::vector<base::Bytes> slots;
};

// One peer's half-received packets, at most one per fragment count (so at most 63), in no
// particular order. Owned by one task.
using BlePartialTable = std::vector<PartialBlePacket>;

// Number of frames `packet_size` bytes become at frame size `m` (1 for a raw frame).
size_t ble_frame_count(size_t packet_size, size_t m, bool starts_like_header);

// The frames that carry `packet` at frame size `m`, in order. Empty (after a warning) when the
// packet would need more than 64 fragments, which no receiver could join.
std::vector<base::ByteVec> fragment_ble_packet(base::ByteSpan packet, size_t m);

// Takes one received frame (never empty, never the keepalive): the packet it completes or
// carries raw, or nothing when a partial absorbed it. `now` stamps a START.
std::optional<base::Bytes> reassemble_ble_frame(BlePartialTable& partials, base::Bytes frame, base::MonoInstant now);

// Removes the partials 30 s old or more. A START stamped ahead of `now` counts as new.
void expire_partial_ble_packets(BlePartialTable& partials, base::MonoInstant now);

}  // namespace rns::iface::ble
