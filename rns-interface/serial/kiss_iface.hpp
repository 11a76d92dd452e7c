#pragma once
// KISS TNC interface: packets travel as KISS data frames through a packet modem on a serial
// port. At start the modem gets its channel-access parameters; the writer can wait for the
// modem's READY reports and sends a station identification beacon some time after traffic.
// There is no reconnection: the first port failure leaves the interface offline.

#include "base/timers.hpp"
#include "rns-interface/interface.hpp"
#include "rns-interface/serial/kiss_port.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace rns::iface {

inline constexpr size_t kKissBeaconLength = 15;

struct KissConfig {
  std::string name;
  std::string port;
  uint32_t speed = 9600;
  uint8_t databits = 8;
  std::string parity = "N";
  uint8_t stopbits = 1;
  // Channel-access values as the modem takes them (time units of 10 ms); sent when present.
  std::optional<uint8_t> txdelay;
  std::optional<uint8_t> persistence;
  std::optional<uint8_t> slottime;
  std::optional<uint8_t> txtail;
  bool flow_control = false;
  std::optional<uint64_t> id_interval;  // seconds
  std::optional<std::string> id_callsign;
  InterfaceMode mode = InterfaceMode::Full;
};

// The station identification of a KISS writer: the payload as sent and its interval.
struct KissBeacon {
  base::ByteVec payload;  // the callsign, filled with 0x00 to 15 bytes when shorter
  uint64_t interval_seconds = 0;
};

// The set-up block: TXDELAY, PERSISTENCE, SLOTTIME and TXTAIL command frames, those present.
base::ByteVec kiss_setup_block(const KissConfig& config);

// The beacon when both the callsign and the interval are set.
std::optional<KissBeacon> kiss_beacon(const KissConfig& config);

// Everything the KISS writer works with.
struct KissWriterInputs {
  PortWrite write;
  base::Receiver<base::Bytes> transmit;
  SharedCounter tx_bytes;
  SharedFlag ready;
  SharedFlag online;
  bool flow_control = false;
  std::optional<KissBeacon> beacon;
  base::TimerSource* timers = nullptr;
};

// Writes the queued packets as KISS data frames until the queue closes or a write fails.
asio::awaitable<void> run_kiss_writer(KissWriterInputs in);

// Reads the modem until a read fails, the inbox closes or the interface goes offline: data
// frames go to the transport, READY reports set `ready`.
asio::awaitable<void> run_kiss_reader(KissReaderInputs in, SharedFlag ready);

// Opens the port, sends the set-up block and starts the reader and the writer on `io`.
// The writer's waits and the read time-out come from the runtime's timers.
std::expected<InterfaceHandle, InterfaceError> start_kiss_interface(SerialRuntime runtime, KissConfig config,
                                                                    uint64_t id, TransportInbox inbox);

}  // namespace rns::iface
