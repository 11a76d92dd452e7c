/*
 * Picks the stamp for an outbound message and keeps two caller-owned maps, stamp costs by
 * destination and messages parked for a stamp. A ticket goes first, then a stamp already present,
 * then a search at the message's cost. No state lives here outside the arguments.
 */
#include "lxmf-core/outbound_stamp.hpp"

#include "lxmf-core/stamp.hpp"

namespace lxmf {

std::optional<ByteVec> generate_outbound_stamp(LxmfMessage& message) {
  if (message.ticket && message.message_id) {
    const auto stamp = ticket_stamp(*message.ticket, *message.message_id);
    message.stamp = ByteVec(stamp.begin(), stamp.end());
    message.stamp_value = kTicketStampValue;
    return message.stamp;
  }
  if (message.stamp_cost) {
    if (message.stamp) return message.stamp;
    if (!message.message_id) return std::nullopt;
    // A search that finds nothing leaves `stamp` and `stamp_value` as they were.
    auto found = generate_stamp(*message.message_id, *message.stamp_cost, kMessageStampRounds);
    if (!found) return std::nullopt;
    message.stamp_value = static_cast<uint16_t>(found->value);
    message.stamp = ByteVec(found->stamp.begin(), found->stamp.end());
    return message.stamp;
  }
  // Without a usable ticket or a cost the value is cleared, while `stamp` itself stays.
  message.stamp_value.reset();
  return std::nullopt;
}

std::optional<uint8_t> outbound_stamp_cost(const StampCostMap& costs, const Hash16& destination, double now) {
  auto it = costs.find(destination);
  if (it == costs.end() || now - it->second.recorded_at >= kStampCostExpirySeconds) return std::nullopt;
  return it->second.cost;
}

void record_outbound_stamp_cost(StampCostMap& costs, const Hash16& destination, uint8_t cost, double recorded_at) {
  costs.insert_or_assign(destination, StampCostEntry{cost, recorded_at});
}

std::optional<LxmfMessage> defer_stamp_to_worker(AwaitingStampMap& awaiting, const Hash32& message_id,
                                                 LxmfMessage message) {
  message.state = kMessageStateOutbound;
  std::optional<LxmfMessage> replaced;
  // try_emplace does not move from `message` when the id is taken, so the branch below can still
  // assign it.
  auto [it, inserted] = awaiting.try_emplace(message_id, std::move(message));
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(message);
  }
  return replaced;
}

}  // namespace lxmf
