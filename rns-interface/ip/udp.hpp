#pragma once
// UDP interface: one packet per datagram, no framing. Listens on one address and sends every
// outbound packet to one fixed forward address (typically a LAN broadcast address).

#include "rns-interface/interface.hpp"

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace rns::iface {

inline constexpr uint64_t kUdpBitrate = 10000000;
inline constexpr uint32_t kUdpMtu = 1064;
inline constexpr size_t kUdpReadBufferSize = 2048;

struct UdpConfig {
  std::string name;
  std::optional<std::string> listen_ip;
  std::optional<uint16_t> listen_port;
  std::optional<std::string> forward_ip;
  std::optional<uint16_t> forward_port;
  // Host interface whose IPv4 broadcast address stands in for a missing listen_ip or forward_ip.
  std::optional<std::string> device;
  InterfaceMode mode = InterfaceMode::Full;
};

// Binds the socket, starts the writer and reader tasks on `io` and returns the handle.
std::expected<InterfaceHandle, InterfaceError> start_udp_interface(asio::any_io_executor io,
                                                                   UdpConfig config, uint64_t id,
                                                                   TransportInbox inbox);

}  // namespace rns::iface
