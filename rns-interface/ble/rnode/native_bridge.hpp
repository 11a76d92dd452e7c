#pragma once
// The native bridge: an RNode whose Bluetooth link a platform component holds and relays,
// byte for byte, on a TCP port of 127.0.0.1. The task connects, waits for the radio to answer
// the detect sequence, configures it, carries KISS frames both ways and reconnects after 5 s
// doubling to 120 s; a stop sends the detach sequence after the frames already queued.

#include "rns-interface/ble/rnode/interface.hpp"

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace rns::iface::ble {

inline constexpr std::chrono::seconds kBridgeHandshakeLimit{6};
inline constexpr std::chrono::milliseconds kBridgeProbeInterval{650};
inline constexpr std::chrono::milliseconds kBridgeDetachPause{100};

struct NativeBridgeConfig {
  BleRNodeConfig settings;  // flow control is always on
  std::string ble_uri;      // shown in the log only
  uint16_t tcp_port = 0;    // never 0
};

// Starts the bridge task and returns the handle at once, offline.
InterfaceHandle start_native_bridge_interface(asio::any_io_executor io, NativeBridgeConfig config,
                                              TransportInbox inbox, uint64_t id,
                                              BluetoothContext& context = BluetoothContext::process());

}  // namespace rns::iface::ble
