#pragma once
// The announce of a link manager's destination, when the transport asks for it.

#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-transport/events.hpp"

namespace rns::link_service {

// Builds this destination's announce and queues it (on the asking interface when given).
void handle_requested_announce(LinkManager& manager, const transport::AnnounceRequested& request);

}  // namespace rns::link_service
