#pragma once
// AX.25 KISS interface: every packet travels in an AX.25 UI frame from the station's callsign
// to "APZRNS", KISS-framed, through a modem on a serial port. With flow control on, the writer
// sends the next frame only after the modem reported READY (or after 5 s).

#include "base/timers.hpp"
#include "rns-interface/interface.hpp"
#include "rns-interface/serial/kiss_port.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace rns::iface {

inline constexpr uint64_t kAx25KissBitrate = 1200;
inline constexpr size_t kAx25HeaderLength = 16;
inline constexpr const char* kAx25DestinationCallsign = "APZRNS";

struct AX25KissConfig {
  std::string name;
  std::string port;
  std::string callsign;  // taken as stored
  uint8_t ssid = 0;
  std::string dst_callsign = kAx25DestinationCallsign;
  uint8_t dst_ssid = 0;
  uint32_t speed = 9600;
  uint8_t databits = 8;
  std::string parity = "N";
  uint8_t stopbits = 1;
  uint16_t preamble = 350;  // milliseconds
  uint16_t txtail = 20;     // milliseconds
  uint8_t persistence = 64;
  uint16_t slottime = 20;   // milliseconds
  bool flow_control = false;
  InterfaceMode mode = InterfaceMode::Full;
};

// The settings record with its defaults; the callsign is stored upper-cased (ASCII letters).
AX25KissConfig new_ax25kiss_interface_config(std::string name, std::string port, std::string_view callsign,
                                             uint8_t ssid);

// Appends the set-up block: TXDELAY, TXTAIL, PERSISTENCE, SLOTTIME and flow control on.
void kiss_tnc_config_frames(const AX25KissConfig& config, base::ByteVec& out);

// The 16-byte UI header from the source to the destination, then the packet.
base::ByteVec ax25_ui_frame(const AX25KissConfig& config, base::ByteSpan packet);

// The start's refusal of a callsign or SSID out of range, without the step prefix.
std::optional<std::string> ax25kiss_config_error(const AX25KissConfig& config);

// Everything the AX.25 writer works with.
struct AX25KissWriterInputs {
  PortWrite write;
  base::Receiver<base::Bytes> transmit;
  SharedCounter tx_bytes;
  SharedFlag ready;
  SharedFlag online;
  bool flow_control = false;
  AX25KissConfig addresses;  // callsigns and SSIDs of the frames
  base::TimerSource* timers = nullptr;
};

// Writes the queued packets as UI frames until the queue closes or a write fails.
asio::awaitable<void> run_ax25kiss_writer(AX25KissWriterInputs in);

// Reads the modem until a read fails, the inbox closes or the interface goes offline: data
// frames lose their header and go to the transport, READY reports set `ready`.
asio::awaitable<void> run_ax25kiss_reader(KissReaderInputs in, SharedFlag ready);

// Validates, opens the port, sends the set-up block and starts the reader and the writer.
std::expected<InterfaceHandle, InterfaceError> start_ax25_kiss_interface(SerialRuntime runtime,
                                                                         AX25KissConfig config, uint64_t id,
                                                                         TransportInbox inbox);

}  // namespace rns::iface
