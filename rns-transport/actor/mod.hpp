#pragma once
// The transport actor: its loop, the handling of each inbox command, and the transmit,
// broadcast-rule and deregistration operations that every other part of the actor uses.
// Everything here runs on the actor's task and never waits on another task.

#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/timers.hpp"
#include "rns-transport/actor/maintenance.hpp"  // run_maintenance_pass
#include "rns-transport/actor/state.hpp"
#include "rns-wire/packet.hpp"

namespace rns::transport {

inline constexpr base::MonoDuration kTickPeriod = std::chrono::milliseconds(250);

// Owns `state` until Shutdown arrives or every inbox sender is gone, handling commands and
// running the maintenance pass on every 250 ms tick of `timers`; then saves the hash list.
asio::awaitable<void> run_transport_actor(TransportState state,
                                          base::TimerSource& timers = base::steady_timers());

// Handles one command other than Shutdown.
void handle_message(TransportState& state, TransportCommand command);

// The timer tick: watches the owner's `active` flag (saves when it turns false, makes every
// periodic job due when it turns true again), then runs one maintenance pass.
void handle_tick(TransportState& state, bool& last_active);

// Puts `raw` (with the interface's access code applied) on the interface's transmit queue
// without waiting. Unknown, non-outbound, offline or closed interfaces get nothing; offline
// and closed ones are deregistered.
void send_to_interface(TransportState& state, uint64_t interface_id, base::ByteSpan raw);

// send_to_interface on every outbound interface in registry order, except `excluded` when
// given, with the local hop rewrite applied per interface.
void broadcast_on_interfaces(TransportState& state, base::ByteSpan raw,
                             std::optional<uint64_t> excluded = std::nullopt);

// True when a packet this node originates must leave on `interface_id` with its hop count
// replaced by `local_hops_delta`.
bool local_hops_rewrite_applies(const TransportState& state, wire::DestinationType destination_type,
                                uint8_t hops, uint64_t interface_id);

// A copy of `raw` with its hop count set to `local_hops_delta`, or, with `wrap` and a transport
// identity, rebuilt as a Header2/TRANSPORT packet carrying that identity.
base::ByteVec rewrite_local_hops(const TransportState& state, base::ByteSpan raw,
                                 const wire::ParsedHeader& parsed, bool wrap);

// Whether an announce of `destination` may be sent on `candidate`, given the interface it
// arrived on (`source`, when there is one).
bool may_broadcast_announce(const TransportState& state, uint64_t candidate, const Hash16& destination,
                            std::optional<uint64_t> source);

// The path to `destination` while its `expires` has not passed; nullptr otherwise.
const PathEntry* lookup_live_path(const TransportState& state, const Hash16& destination);
PathEntry* lookup_live_path(TransportState& state, const Hash16& destination);

// Removes an interface and everything routed through it; voids its tunnels.
void forget_interface(TransportState& state, uint64_t interface_id);

// Empties the routing state learnt through a shared instance.
void reset_shared_routing_state(TransportState& state);

// Picks the active transport identity after the enabled flag or the configured identity changed.
void refresh_transport_identity(TransportState& state);

// Completes every waiter of `destination` with true.
void fire_path_waiters(TransportState& state, const Hash16& destination);

}  // namespace rns::transport
