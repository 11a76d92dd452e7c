#pragma once
// The Local Network's reports (an adapter it cannot use, an adapter losing or regaining its
// carrier) as page events: "auto_unavailable" and "auto_carrier_state".
//
//   runtime.spawn(relay_auto_interface_events(state), "relay_auto_interface_events");

#include <asio/awaitable.hpp>

#include <memory>

#include "base/sync/broadcast.hpp"
#include "base/sync/shutdown.hpp"
#include "rns-interface/ip/auto/auto.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

// Relays the reports sent after it subscribed to the process-wide channel, for the life of the
// process; lost reports of a relay that fell behind are skipped.
asio::awaitable<void> relay_auto_interface_events(std::shared_ptr<runtime::RuntimeState> state);
// The same, ending also when `stop` fires (the process's runtime shutting down).
asio::awaitable<void> relay_auto_interface_events_until(std::shared_ptr<runtime::RuntimeState> state,
                                                        base::ShutdownSignal stop);
// The same over a given subscription; ends when its channel closes or `stop` fires.
asio::awaitable<void> relay_auto_interface_events_from(std::shared_ptr<runtime::RuntimeState> state,
                                                       base::BroadcastReceiver<rns::iface::AutoInterfaceEvent> events,
                                                       base::ShutdownSignal stop);

}  // namespace corvanta::commands
