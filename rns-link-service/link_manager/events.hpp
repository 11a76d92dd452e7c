#pragma once
// The events of a link manager's destination: link requests accepted into links, announce
// requests, and the one way a link leaves the manager.

#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-link/link.hpp"
#include "rns-transport/events.hpp"

namespace rns::link_service {

// Handles one event of the destination's channel; unknown kinds are ignored.
void handle_link_event(LinkManager& manager, transport::DestinationEvent event);

// Answers a link request: proof, registration with the transport, a new link in Handshake.
void accept_link_request(LinkManager& manager, const transport::LinkRequest& request);

// Takes the link out of the manager, closes it (telling the peer when `send_close`),
// forgets its identity and deregisters it; false when the manager did not hold it.
bool remove_link(LinkManager& manager, const Hash16& link_id, link::LinkCloseReason reason, bool send_close);

// Removes every link, telling each peer, as an owner that stops does: a peer that kept a link
// to a stopped node would send into it until it timed out.
void close_all_links(LinkManager& manager);

}  // namespace rns::link_service
