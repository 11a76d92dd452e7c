#pragma once
// The instance's stop signal and the watch that tells the transport when the connection to
// a shared instance drops or comes back.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

#include "base/sync/shutdown.hpp"
#include "base/timers.hpp"
#include "rns-interface/interface.hpp"
#include "rns-transport/commands.hpp"

namespace rns::runtime {

using ShutdownSignal = base::ShutdownSignal;

inline constexpr std::chrono::milliseconds kSharedConnectionPollPeriod{100};

// A signal not yet raised.
ShutdownSignal new_shutdown_signal();

// Raises the signal and wakes every task waiting on it; only the first call logs.
void trigger_shutdown(const ShutdownSignal& signal);

// Polls `connected` every 100 ms, the first time at once, and on each change sends
// SharedConnectionLost or SharedConnectionRestored{interface_id}, waiting for room in the
// inbox. Ends on shutdown or once the inbox is closed.
asio::awaitable<void> run_shared_connection_watch(ShutdownSignal signal, uint64_t interface_id,
                                                  iface::SharedFlag connected, transport::TransportInbox inbox,
                                                  base::TimerSource& timers);

}  // namespace rns::runtime
