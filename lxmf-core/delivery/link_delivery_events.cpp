/*
 * Turns the end of a session's deliveries into outcomes: the current message is reported as
 * failed, with an event, and those queued behind it are handed back in order without one. The
 * session's state is left for the caller to change.
 */
#include "lxmf-core/delivery/link_delivery_events.hpp"

#include <utility>

namespace lxmf {

void fail_session_deliveries(LinkDeliveryOutcomes& outcomes, LinkDeliveryEvents& events, const Hash16& link_id,
                             LinkDeliverySession& session, std::string_view reason) {
  reset_session_transfer(session);
  const LxmfMessage& message = session.message;
  // Built before the queue is emptied, so `queued` still counts the messages waiting behind this
  // one.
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
  // Copies the message, which the session keeps.
  LinkFailed failed{{session.message_hash, message, std::string(reason), link_id, session.destination}};
  failed.link_started_at = session.link_started_at;
  outcomes.emplace_back(std::move(failed));
  return_queued_deliveries(outcomes, link_id, session);
}

void return_queued_deliveries(LinkDeliveryOutcomes& outcomes, const Hash16& link_id, LinkDeliverySession& session) {
  while (!session.queue.empty()) {
    // Moved out before `pop_front` destroys the element.
    QueuedLinkDelivery entry = std::move(session.queue.front());
    session.queue.pop_front();
    outcomes.emplace_back(LinkReturned{entry.message_hash, std::move(entry.message), link_id, session.destination});
  }
}

}  // namespace lxmf
