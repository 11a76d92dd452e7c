#pragma once
// The maintenance pass of the transport actor: a fixed sequence of jobs, each with its own
// period and stamp in the state, run on every tick (those that walk big tables take a
// bounded slice per tick). The announce queues it serves are in announce_queues.hpp.
// Everything here runs on the actor's task.

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

// Zeroes the stamps of the periodic jobs, so each is due at the next pass (on resume).
void make_periodic_jobs_due(TransportState& state);

// One maintenance pass: runs, in their fixed order, the jobs that are due at the current
// wall-clock time and the jobs that run on every pass.
void run_maintenance_pass(TransportState& state);

// When nothing needs every pass (no walk under way, no queued announce, receipt, waiter or
// re-discovery, no traffic since the last rate sample): the wall-clock time at which the
// next periodic job or bookkeeping expiry falls due, so the passes in between may be
// skipped. Nothing while any of that is going on.
std::optional<double> quiet_until(const TransportState& state);

// Rebuilds `blackholed_identities` from the live entries of `blackhole_table`.
void live_blackhole_entries(TransportState& state);

}  // namespace rns::transport
