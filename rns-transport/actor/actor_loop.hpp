#pragma once
// The transport actor's loop and the handling of each inbox command. Everything here runs on
// the actor's task and never waits on another task. Owners start the actor through
// start_transport (rns-transport/transport_client.hpp); tests and benchmarks may drive a state
// directly with handle_message and handle_tick.

#include <asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/timers.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

inline constexpr base::MonoDuration kTickPeriod = std::chrono::milliseconds(250);

// Owns `state` until Shutdown arrives or every inbox sender is gone, handling commands and
// running the maintenance pass on every 250 ms tick of `timers`; then hands the queued
// announce-cache files to the blocking pool and saves the hash list.
asio::awaitable<void> run_transport_actor(TransportState state,
                                          base::TimerSource& timers = base::steady_timers());

// Handles one command other than Shutdown, then forgets the interfaces its sends found closed
// or offline and hands the queued announce-cache files to the blocking pool.
void handle_message(TransportState& state, TransportCommand command);

// The timer tick: watches the owner's `active` flag (saves when it turns false, makes every
// periodic job due when it turns true again), then runs one maintenance pass, forgets the
// interfaces its sends found closed or offline and hands the queued announce-cache files to
// the blocking pool.
void handle_tick(TransportState& state, bool& last_active);

// Picks the active transport identity after the enabled flag or the configured identity changed.
void refresh_transport_identity(TransportState& state);

}  // namespace rns::transport
