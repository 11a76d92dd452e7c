#pragma once
// The periodic step of the link-delivery manager: timeouts, sending, resource progress,
// completion, rejection and failure of every session, link upkeep, and removal of the
// sessions that ended.

#include "lxmf-core/delivery/link_delivery.hpp"

namespace lxmf {

// Most resource actions one session carries out per poll.
inline constexpr int kMaxResourceActionsPerPoll = 16;

// Moves every session on; the outcomes of the deliveries that ended, in the order they ended.
LinkDeliveryOutcomes poll_link_deliveries(LinkDeliveryManager& manager);

// The destination announced: each of its links still being established is requested again over
// the path that announce gave, at the next poll, with its message and queue. Established links
// stay: they answer for themselves. How many links that concerns.
size_t note_delivery_destination_announced(LinkDeliveryManager& manager, const Hash16& destination);

// After a delivery completed on a reusable link: identifies once, then starts the next queued
// delivery or leaves the session Idle.
void recycle_delivery_session(LinkDeliveryManager& manager, const Hash16& link_id, LinkDeliverySession& session);

// As the node stops: closes every delivery link with a LINKCLOSE to its peer, so the peer does
// not send into a link nobody holds, and forgets the sessions.
void close_delivery_links(LinkDeliveryManager& manager);

// How long a single packet sent on the session's link waits for its proof before it counts as
// lost: a multiple of the link's round trip, at least a floor, at most the longest wait.
base::MonoDuration delivery_proof_wait(const LinkDeliverySession& session);

// Progress of an outbound resource from its segment and part counts, in [0.1, 0.99].
double resource_send_progress(const rns::protocol::Resource& resource);

}  // namespace lxmf
