#pragma once
// The periodic pass over a manager's links: channel resends, keep-alives, stale links.

#include "rns-link-service/link_manager/link_manager.hpp"

namespace rns::link_service {

// One maintenance pass; links that must go are removed after it.
void link_manager_tick(LinkManager& manager);

// The 20-byte keep-alive request of a link (context Keepalive, payload 0xFF).
ByteVec keepalive_packet(const Hash16& link_id);

}  // namespace rns::link_service
