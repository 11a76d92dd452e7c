#pragma once
// Serial interface: packets as HDLC frames on a raw serial line, one reader and one writer on
// two handles of the port. The first port failure takes the interface offline for good.

#include "base/sync/channel.hpp"
#include "rns-interface/interface.hpp"
#include "rns-interface/serial/io.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace rns::iface {

inline constexpr uint32_t kSerialMtu = 564;
inline constexpr size_t kSerialTxCapacity = 256;

struct SerialConfig {
  std::string name;
  std::string port;  // device path
  uint32_t speed = 9600;
  SerialLineSettings line;
  InterfaceMode mode = InterfaceMode::Full;
};

// The settings of a serial interface on `port` with every other value at its default.
SerialConfig new_serial_interface_config(std::string name, std::string port);

// Opens the port and starts the reader (the driver task) and the writer; the handle is online.
// Error texts: "serial open: " or "serial clone: " followed by the port's error.
std::expected<InterfaceHandle, InterfaceError> start_serial_interface(SerialRuntime runtime, SerialConfig config,
                                                                      uint64_t id, TransportInbox inbox);

// Reads the port and hands each non-empty HDLC frame to the transport until the port fails, the
// inbox closes or the interface goes offline.
asio::awaitable<void> run_serial_reader(SerialPort port, uint64_t id, TransportInbox inbox, SharedFlag online,
                                        SharedCounter rx_bytes);

// Writes each packet of `transmit` as one HDLC frame until the channel closes or a write fails.
asio::awaitable<void> run_serial_writer(SerialPort port, base::Receiver<base::Bytes> transmit,
                                        SharedCounter tx_bytes, SharedFlag online);

}  // namespace rns::iface
