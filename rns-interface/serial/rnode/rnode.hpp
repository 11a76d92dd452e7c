#pragma once
// The RNode interface: one LoRa radio behind a serial port or a TCP socket. The start opens
// the connection and configures the radio; the run loop reads, hands packets to the transport
// with their RSSI and SNR, reconnects every 5 s after a failure and, on a stop request, puts
// the radio back to idle before it ends.

#include "base/timers.hpp"
#include "rns-interface/interface.hpp"
#include "rns-interface/serial/rnode/commands.hpp"
#include "rns-interface/serial/rnode/endpoint.hpp"
#include "rns-interface/serial/rnode/port.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace rns::iface {

inline constexpr uint32_t kRNodeMtu = 508;
inline constexpr size_t kRNodeTxCapacity = 256;
inline constexpr std::chrono::seconds kRNodeReconnectDelay{5};
inline constexpr std::chrono::seconds kRNodeConnectTimeout{5};
inline constexpr std::chrono::milliseconds kRNodeDetachLimit{500};

struct RNodeConfig {
  std::string name;
  std::string port;  // a serial device, or "tcp://host[:port]"
  uint32_t speed = 115200;
  RNodeRadio radio;
  bool flow_control = false;
  std::optional<std::string> id_callsign;
  std::optional<uint64_t> id_interval;  // seconds
  InterfaceMode mode = InterfaceMode::Full;
};

// Opens the connection and sends the detect and configuration sequences; no reply is awaited.
// The error text carries the failed step's prefix ("rnode serial open: ...").
asio::awaitable<std::expected<RNodePortPtr, std::string>> open_rnode_port(const RNodeConfig& config,
                                                                          const RNodeEndpoint& endpoint,
                                                                          base::TimerSource& timers);

// Opens the radio and starts the run loop; the handle is online. Nothing keeps running when
// the start fails. `timers` (connect time-out, back-off, writer waits) must outlive the interface.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> start_rnode_interface(
    asio::any_io_executor io, RNodeConfig config, TransportInbox inbox, uint64_t id,
    base::TimerSource& timers = base::steady_timers());

// Asks the run loop of interface `id` to detach the radio and end; only logged.
void request_rnode_stop(uint64_t id);
// Forgets the stop handle of interface `id`.
void unregister_rnode_stop(uint64_t id);

// The station-ID settings the writer gets: both values set and a callsign of at most 32 bytes.
std::optional<std::pair<base::ByteVec, uint64_t>> rnode_station_id(const RNodeConfig& config);

}  // namespace rns::iface
