#pragma once
// The announce of a link manager's destination, when the transport asks for it.

#include "rns-runtime/link_manager.hpp"
#include "rns-transport/events.hpp"

namespace rns::runtime {

// Builds this destination's announce and queues it (on the asking interface when given).
void handle_requested_announce(LinkManager& manager, const transport::AnnounceRequested& request);

}  // namespace rns::runtime
