#include "lxmf-core/delivery/link_delivery_events.hpp"

namespace lxmf {

void fail_session_deliveries(LinkDeliveryOutcomes& outcomes, LinkDeliveryEvents& events, const Hash16& link_id,
                             LinkDeliverySession& session, std::string_view reason) {
  reset_session_transfer(session);
  const LxmfMessage& message = session.message;
  events.push_back(LinkDeliveryEvent{
      .progress = message.progress,
      .reason = std::string(reason),
      .link_id = link_id,
      .destination = session.destination,
      .queued = session.queue.size(),
      .in_flight = session.state == DeliveryState::Idle ? 0u : 1u,
      .attempts = message.delivery_attempts,
      .propagated = !session.reusable,
      .message_hash = session.message_hash,
      .link_state = session.link.state,
      .representation = message.representation,
      .state = session.state,
      .step = DeliveryStep::Failed,
  });
  outcomes.emplace_back(LinkFailed{{session.message_hash, message, std::string(reason), link_id, session.destination}});
  fail_queued_deliveries(outcomes, events, link_id, session, reason);
}

void fail_queued_deliveries(LinkDeliveryOutcomes& outcomes, LinkDeliveryEvents& events, const Hash16& link_id,
                            LinkDeliverySession& session, std::string_view reason) {
  while (!session.queue.empty()) {
    QueuedLinkDelivery entry = std::move(session.queue.front());
    session.queue.pop_front();
    events.push_back(LinkDeliveryEvent{
        .progress = entry.message.progress,
        .reason = std::string(reason),
        .link_id = link_id,
        .destination = session.destination,
        .queued = 0,
        .in_flight = 0,
        .attempts = entry.message.delivery_attempts,
        .propagated = false,
        .message_hash = entry.message_hash,
        .link_state = rns::link::LinkState::Closed,
        .representation = entry.message.representation,
        .state = DeliveryState::Failed,
        .step = DeliveryStep::Failed,
    });
    outcomes.emplace_back(
        LinkFailed{{entry.message_hash, std::move(entry.message), std::string(reason), link_id, session.destination}});
  }
}

}  // namespace lxmf
