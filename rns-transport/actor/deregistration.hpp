#pragma once
// Deregistration: forgetting an interface and everything routed through it, and the queue of
// interfaces found closed or offline while a command was being handled.
//
// A send that finds an interface gone (send_to_interface) does not forget it on the spot: it
// queues it, and from then on sends to it do nothing. handle_message and handle_tick apply the
// queue when the command (or the tick's maintenance pass) ends, so no handler sees its tables
// change under it: forgetting an interface drops its paths, and forgetting the shared-instance
// peer empties the routing tables.

#include <cstdint>

#include "rns-transport/actor/state.hpp"

namespace rns::transport {

// A path that carried traffic, a link or an answer within this many seconds is in use: losing
// its interface asks the other interfaces for its destination.
inline constexpr double kPathInUseWindow = 600.0;
// A destination asked for within this many seconds is not asked for again when its path is lost.
inline constexpr double kLostPathRequestThrottle = 20.0;

// Queues the interface to be forgotten when the current command ends (once).
void queue_deregistration(TransportState& state, uint64_t interface_id);

// Whether the interface is queued to be forgotten.
bool deregistration_pending(const TransportState& state, uint64_t interface_id);

// Forgets every queued interface, in the order queued, and empties the queue.
void apply_pending_deregistrations(TransportState& state);

// Removes an interface and everything routed through it; voids its tunnels. With transport on,
// the destinations of its paths in use are queued for re-discovery over the other interfaces.
void forget_interface(TransportState& state, uint64_t interface_id);

// Empties the routing state learnt through a shared instance.
void reset_shared_routing_state(TransportState& state);

}  // namespace rns::transport
