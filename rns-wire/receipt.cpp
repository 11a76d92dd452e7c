/*
 * Creates receipts, concludes them on delivery and derives the round-trip time from the two
 * instants they hold.
 */
#include "rns-wire/receipt.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace rns::wire {

PacketReceipt make_receipt(const base::Hash32& packet_hash, base::MonoInstant sent_at,
                           std::optional<base::MonoDuration> timeout) {
  PacketReceipt receipt;
  receipt.hash = packet_hash;
  std::memcpy(receipt.truncated_hash.data(), packet_hash.data(), receipt.truncated_hash.size());
  receipt.sent_at = sent_at;
  receipt.timeout = timeout;
  return receipt;
}

void receipt_mark_delivered(PacketReceipt& receipt, const base::Clock& clock) {
  receipt.status = ReceiptStatus::Delivered;
  receipt.concluded_at = clock.now_mono();
  // Status and time are set first, so the callback sees a concluded receipt. The slot is emptied
  // before the call, so marking again from inside the callback finds nothing to run.
  PacketReceipt::Callback callback = std::exchange(receipt.delivery_callback, nullptr);
  if (callback) callback(receipt);
}

std::optional<base::MonoDuration> receipt_rtt(const PacketReceipt& receipt) {
  if (!receipt.concluded_at) return std::nullopt;
  return std::max(*receipt.concluded_at - receipt.sent_at, base::MonoDuration::zero());
}

}  // namespace rns::wire
