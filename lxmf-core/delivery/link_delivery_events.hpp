#pragma once
// What link delivery reports: progress events for the interface, and one final outcome
// (delivered, rejected or failed) per message.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lxmf-core/delivery/link_delivery_session.hpp"

namespace lxmf {

enum class DeliveryStep : uint8_t {
  Establishing = 0,
  LinkReady = 1,
  Sending = 2,
  ReusingDirectLink = 3,
  ReusingBackchannel = 4,
  ResourceAdvertised = 5,
  ResourceTransferring = 6,
  AwaitingProof = 7,
  Delivered = 8,
  Rejected = 9,
  Failed = 10,
};

struct LinkDeliveryEvent {
  std::optional<double> progress;
  std::optional<std::string> reason;
  Hash16 link_id{};
  Hash16 destination{};
  uint64_t queued = 0;     // deliveries waiting behind this one
  uint64_t in_flight = 0;  // deliveries under way on the same path
  uint32_t attempts = 0;
  bool propagated = false;
  std::optional<Hash32> message_hash;  // events without one are discarded by the messenger
  rns::link::LinkState link_state = rns::link::LinkState::Pending;
  uint8_t representation = 0;
  DeliveryState state = DeliveryState::Idle;
  DeliveryStep step = DeliveryStep::Establishing;
};

struct LinkDelivered {
  Hash16 link_id{};
  std::optional<Hash32> message_hash;
};

// Rejected and Failed carry the same record.
struct LinkDeliveryEnded {
  std::optional<Hash32> message_hash;
  LxmfMessage message;
  std::string reason;
  Hash16 link_id{};
  Hash16 destination{};
  // Wall-clock seconds at which the link was requested; 0 when not a delivery link's.
  double link_started_at = 0.0;
};
struct LinkRejected : LinkDeliveryEnded {};
struct LinkFailed : LinkDeliveryEnded {};
// A message that waited on a link that went away before its turn: nothing was tried, so
// nothing failed, and it is the router's to send again.
struct LinkReturned {
  std::optional<Hash32> message_hash;
  LxmfMessage message;
  Hash16 link_id{};
  Hash16 destination{};
};

using LinkDeliveryOutcome = std::variant<LinkDelivered, LinkRejected, LinkFailed, LinkReturned>;
using LinkDeliveryEvents = std::deque<LinkDeliveryEvent>;
using LinkDeliveryOutcomes = std::vector<LinkDeliveryOutcome>;

// Fails the session's current delivery and returns every queued one; the transfer is reset.
void fail_session_deliveries(LinkDeliveryOutcomes& outcomes, LinkDeliveryEvents& events, const Hash16& link_id,
                             LinkDeliverySession& session, std::string_view reason);
// Returns every queued delivery of the session, oldest first, untried, and empties the queue.
void return_queued_deliveries(LinkDeliveryOutcomes& outcomes, const Hash16& link_id, LinkDeliverySession& session);

}  // namespace lxmf
