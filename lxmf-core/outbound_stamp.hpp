#pragma once
// The stamp an outbound message carries, and the stamp costs recipients announced.

#include <cstdint>
#include <map>
#include <optional>

#include "base/bytes.hpp"
#include "lxmf-core/message.hpp"

namespace lxmf {

// A recipient's announced stamp cost and when it was learned (seconds since the epoch).
struct StampCostEntry {
  uint8_t cost = 0;
  double recorded_at = 0.0;
  friend bool operator==(const StampCostEntry&, const StampCostEntry&) = default;
};

using StampCostMap = std::map<Hash16, StampCostEntry>;
// Messages waiting for their proof-of-work stamp, by message id.
using AwaitingStampMap = std::map<Hash32, LxmfMessage>;

// How long an announced stamp cost is trusted: 45 days.
inline constexpr double kStampCostExpirySeconds = 3'888'000.0;

// The ticket stamp when the message has a ticket and an id, else its existing stamp or a new
// proof-of-work stamp at its stamp cost; fills `stamp` and `stamp_value` on success.
std::optional<ByteVec> generate_outbound_stamp(LxmfMessage& message);
// The cost `destination` announced, unless it is 45 days old or older at `now`.
std::optional<uint8_t> outbound_stamp_cost(const StampCostMap& costs, const Hash16& destination, double now);
// Inserts or replaces the destination's entry.
void record_outbound_stamp_cost(StampCostMap& costs, const Hash16& destination, uint8_t cost, double recorded_at);
// Parks the message (state 1) under its id; returns the message it replaced, if any (the caller drops it).
std::optional<LxmfMessage> defer_stamp_to_worker(AwaitingStampMap& awaiting, const Hash32& message_id,
                                                 LxmfMessage message);

}  // namespace lxmf
