/*
 * Names delivery states as text and clears what a session holds for one transfer.
 */
#include "lxmf-core/delivery/link_delivery_session.hpp"

namespace lxmf {

std::string_view delivery_state_name(DeliveryState state) {
  switch (state) {
    case DeliveryState::Idle: return "Idle";
    case DeliveryState::Establishing: return "Establishing";
    case DeliveryState::Identifying: return "Identifying";
    case DeliveryState::Transferring: return "Transferring";
    case DeliveryState::AwaitingProof: return "AwaitingProof";
    case DeliveryState::Complete: return "Complete";
    case DeliveryState::Rejected: return "Rejected";
    case DeliveryState::Failed: return "Failed";
  }
  // Reached only by a value that matches no enumerator, such as 8 cast to the type.
  return "Unknown";
}

// Leaves the link, message, queue, state and error as they are; a second call in a row changes
// nothing.
void reset_session_transfer(LinkDeliverySession& session) {
  session.resource.reset();
  session.segments.clear();
  session.pending_proof.reset();
  session.last_progress.reset();
}

}  // namespace lxmf
