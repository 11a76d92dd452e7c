#pragma once
// Plain configuration values shared by the interface kinds, apart from interface.hpp so that
// code which only reads or builds configurations needs no asio.

#include <cstddef>
#include <cstdint>

namespace rns::iface {

// Connections one listener (TCP, backbone, local) serves at once unless its section sets
// `max_peers`: enough for a public hub. Each holds a socket, buffers and tasks, so one more is
// accepted and closed at once; the open-file limit may allow fewer (listener_slots.hpp), and one
// remote host holds at most its share.
inline constexpr size_t kMaxListenerPeers = 4096;

// How an interface takes part in routing, by its configuration code (the transport numbers
// its modes differently; see transport_mode in registration.hpp).
enum class InterfaceMode : uint8_t {
  Full = 1,
  PointToPoint = 2,
  AccessPoint = 3,
  Roaming = 4,
  Boundary = 5,
  Gateway = 6,
  Internal = 7,
};

}  // namespace rns::iface
