#pragma once
// The receipt that tracks one outbound packet until its delivery proof arrives or it
// times out.

#include <cstdint>
#include <functional>
#include <optional>

#include "base/bytes.hpp"
#include "base/clock.hpp"

namespace rns::wire {

enum class ReceiptStatus : uint8_t { Failed = 0, Sent = 1, Delivered = 2 };

struct PacketReceipt {
  using Callback = std::function<void(PacketReceipt&)>;

  base::Hash32 hash{};            // full packet hash
  base::Hash16 truncated_hash{};  // its first 16 bytes; the registry key
  base::MonoInstant sent_at{};
  std::optional<base::MonoInstant> concluded_at;  // absent while outstanding
  std::optional<base::MonoDuration> timeout;
  ReceiptStatus status = ReceiptStatus::Sent;
  // Each is taken out of the receipt before it is called, so it runs at most once.
  Callback delivery_callback;
  Callback timeout_callback;
};

// A new Sent receipt for the packet with this hash.
PacketReceipt make_receipt(const base::Hash32& packet_hash, base::MonoInstant sent_at,
                           std::optional<base::MonoDuration> timeout);

// Marks the receipt Delivered at the clock's monotonic now and runs the delivery callback
// if one is still there.
void receipt_mark_delivered(PacketReceipt& receipt, const base::Clock& clock);

// Time from sending to conclusion (never negative); nothing while the packet is outstanding.
std::optional<base::MonoDuration> receipt_rtt(const PacketReceipt& receipt);

}  // namespace rns::wire
