#pragma once
// AutoInterface: peers on a shared IPv6 link find each other by multicast beacons and
// exchange packets as UDP datagrams to each peer's link-local address.

#include "base/sync/broadcast.hpp"
#include "base/timers.hpp"
#include "rns-interface/interface.hpp"
#include "rns-interface/ip/auto/config.hpp"

#include <asio/any_io_executor.hpp>

#include <expected>
#include <string>
#include <variant>

namespace rns::iface {

struct AutoInterfaceEvent {
  // Joining the discovery group on a NIC was refused for lack of permission.
  struct Unavailable {
    std::string interface_name;
    std::string nic;
    std::string reason;
  };
  struct CarrierState {
    std::string interface_name;
    std::string nic;
    std::string reason;
    bool ok = false;
  };
  std::variant<Unavailable, CarrierState> kind;
};

inline constexpr size_t kAutoEventCapacity = 64;

// The process-wide event channel of all AutoInterfaces, created on the first call.
const base::BroadcastSender<AutoInterfaceEvent>& auto_interface_events();
// Sends to the current subscribers; dropped when the channel was never created.
void publish_auto_interface_event(AutoInterfaceEvent event);

// Binds the data and discovery sockets, joins the discovery group on every link-local NIC,
// starts the interface's tasks on `io` and returns its handle. Fails only when the data or
// discovery socket cannot be bound. `timers` paces the periodic tasks and must outlive them.
std::expected<InterfaceHandle, InterfaceError> start_auto_interface(asio::any_io_executor io,
                                                                    AutoInterfaceConfig config,
                                                                    TransportInbox inbox, SharedFlag app_foreground,
                                                                    uint64_t id,
                                                                    base::TimerSource& timers = base::steady_timers());

}  // namespace rns::iface
