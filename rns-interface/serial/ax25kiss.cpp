/*
 * Carries packets over a serial KISS modem inside AX.25 UI frames. Starting validates the
 * settings, opens the port and duplicates it twice, so that the reader, the writer and the set-up
 * step each own a descriptor. The writer task first sends the set-up block and then drains the
 * transmit queue, while the reader strips headers and passes payloads to the inbox. The two tasks
 * share the online flag and the ready flag: the writer clears ready before a frame, and the reader
 * sets it on a READY report.
 */
#include "rns-interface/serial/ax25kiss.hpp"

#include "base/log.hpp"
#include "base/sync/task.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace rns::iface {

namespace {

constexpr const char* kAx25Target = "rns_interface::ax25kiss";
constexpr std::chrono::seconds kAx25ReadyLimit{5};
constexpr std::chrono::milliseconds kAx25ReadyPoll{10};
constexpr uint8_t kAx25Space = 0x40;  // ' ' shifted left by one
constexpr uint8_t kAx25Control = 0x03;  // UI
constexpr uint8_t kAx25NoLayer3 = 0xF0;

// Writes seven bytes: six characters, each shifted left by one and padded with shifted spaces,
// then the SSID byte. SSID 7 with flags 0x61 gives 0x0E | 0x61 = 0x6F. Characters past the sixth
// are dropped, which is why the configuration check limits the length.
void ax25_put_address(std::string_view callsign, uint8_t ssid, uint8_t flags, base::ByteVec& out) {
  for (size_t i = 0; i < 6; ++i)
    out.push_back(i < callsign.size() ? static_cast<uint8_t>(static_cast<uint8_t>(callsign[i]) << 1) : kAx25Space);
  out.push_back(static_cast<uint8_t>((ssid << 1) | flags));
}

// Holds the packet until READY or more than 5 s; false when the interface went offline.
asio::awaitable<bool> ax25_wait_ready(const AX25KissWriterInputs& in) {
  const base::MonoInstant start = in.timers->now();
  // With ready already set this returns true at once, without sleeping or looking at the online
  // flag.
  while (!in.ready->load()) {
    co_await in.timers->sleep_for(kAx25ReadyPoll);
    if (!in.online->load()) co_return false;
    // The comparison is strict and made once per poll, so at exactly 5 s the packet is still held
    // and the next 10 ms poll releases it. Setting ready here is what ends the loop.
    if (in.timers->now() - start > kAx25ReadyLimit) {
      BASE_LOG(warn, kAx25Target, "AX.25 KISS flow control timeout, unlocking");
      in.ready->store(true);
    }
  }
  co_return true;
}

// Sorts one batch of decoded frames: data payloads are moved out and returned in arrival order,
// and READY reports take effect on the shared flag before the batch's packets are returned.
std::vector<base::ByteVec> ax25_sort_frames(std::vector<KissFrame>& frames, uint64_t id, std::atomic<bool>& ready) {
  std::vector<base::ByteVec> packets;
  for (auto& frame : frames) {
    if (frame.command == kKissCmdData) {
      // A frame of 16 bytes or fewer has nothing after the header and is dropped; one of 17 yields
      // a single byte.
      if (frame.payload.size() <= kAx25HeaderLength) continue;
      frame.payload.erase(frame.payload.begin(), frame.payload.begin() + kAx25HeaderLength);
      packets.push_back(std::move(frame.payload));
    } else if (frame.command == kKissCmdReady) {
      // The payload is not looked at, so a READY report counts whatever its argument.
      ready.store(true);
      BASE_LOG(debug, kAx25Target, "AX.25 KISS flow control: ready", {"id", id});
    } else {
      BASE_LOG(debug, kAx25Target, "ignoring KISS command", {"id", id}, {"cmd", int{frame.command}});
    }
  }
  return packets;
}

// Set-up and writing run one after the other in a single task, so packets queued in the meantime
// wait in the transmit channel and cannot get in between the set-up commands.
asio::awaitable<void> ax25_setup_then_write(SerialPort setup, base::ByteVec block, std::string name,
                                            AX25KissWriterInputs in) {
  auto configure = write_setup_block(std::move(setup), std::move(block));
  co_await std::move(configure);
  BASE_LOG(debug, kAx25Target, "AX.25 KISS init commands sent", {"name", name});
  auto writer = run_ax25kiss_writer(std::move(in));
  co_await std::move(writer);
}

}  // namespace

AX25KissConfig new_ax25kiss_interface_config(std::string name, std::string port, std::string_view callsign,
                                             uint8_t ssid) {
  AX25KissConfig config;
  config.name = std::move(name);
  config.port = std::move(port);
  config.callsign.reserve(callsign.size());
  for (char c : callsign) config.callsign.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  config.ssid = ssid;
  return config;
}

void kiss_tnc_config_frames(const AX25KissConfig& config, base::ByteVec& out) {
  // Times go out in units of 10 ms: a preamble of 350 becomes 35 (0x23) and a slot time of 20
  // becomes 2. Persistence is sent as it is.
  kiss_command_frame(kKissCmdTxDelay, kiss_time_units(config.preamble), out);
  kiss_command_frame(kKissCmdTxTail, kiss_time_units(config.txtail), out);
  kiss_command_frame(kKissCmdPersistence, config.persistence, out);
  kiss_command_frame(kKissCmdSlotTime, kiss_time_units(config.slottime), out);
  // Sent whatever config.flow_control says; that setting decides whether the writer waits for the
  // reports.
  kiss_command_frame(kKissCmdReady, 0x01, out);
}

base::ByteVec ax25_ui_frame(const AX25KissConfig& config, base::ByteSpan packet) {
  base::ByteVec frame;
  frame.reserve(kAx25HeaderLength + packet.size());
  // The destination comes before the source. The lowest bit, set in 0x61 but not in 0x60, marks
  // the last address of the header.
  ax25_put_address(config.dst_callsign, config.dst_ssid, 0x60, frame);
  ax25_put_address(config.callsign, config.ssid, 0x61, frame);
  frame.push_back(kAx25Control);
  frame.push_back(kAx25NoLayer3);
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

std::optional<std::string> ax25kiss_config_error(const AX25KissConfig& config) {
  if (config.callsign.size() < 3 || config.callsign.size() > 6)
    return fmt::format("Invalid callsign '{}': must be 3-6 characters", config.callsign);
  // The SSID has four bits in its address byte. 16 shifted left is 0x20, a bit the flags already
  // set, so it would go out looking like SSID 0.
  if (config.ssid > 15) return fmt::format("Invalid SSID {}: must be 0-15", config.ssid);
  return std::nullopt;
}

asio::awaitable<void> run_ax25kiss_writer(AX25KissWriterInputs in) {
  for (;;) {
    auto receive = in.transmit.recv();
    std::optional<base::Bytes> packet = co_await std::move(receive);
    if (!packet) co_return;
    // Counts the packet's own bytes, without header or KISS framing, and does so before the wait
    // and the write.
    in.tx_bytes->fetch_add(packet->size());
    if (in.flow_control) {
      auto wait = ax25_wait_ready(in);
      if (!co_await std::move(wait)) co_return;
    }
    base::ByteVec framed = kiss_frame(ax25_ui_frame(in.addresses, *packet));
    // Cleared before the write, not after it: the modem may report READY while the write is still
    // in progress, and clearing later would wipe out that report and stall the next packet until
    // the timeout.
    if (in.flow_control) in.ready->store(false);
    auto write = in.write(std::move(framed));
    auto written = co_await std::move(write);
    if (!written) {
      BASE_LOG(warn, kAx25Target, "AX.25 KISS write error", {"error", written.error()});
      // Tells the reader and the transport, which share this flag, that the interface is down.
      in.online->store(false);
      co_return;
    }
  }
}

asio::awaitable<void> run_ax25kiss_reader(KissReaderInputs in, SharedFlag ready) {
  // Read before the inputs are moved away; the sorter keeps its own copy of the id and its own
  // share of the flag.
  const uint64_t id = in.id;
  KissFrameSorter sort = [id, ready](std::vector<KissFrame>& frames) { return ax25_sort_frames(frames, id, *ready); };
  auto reader = run_kiss_port_reader(std::move(in), std::move(sort), {kAx25Target, "AX.25 KISS read error"});
  co_await std::move(reader);
}

}  // namespace rns::iface

namespace rns::iface {

std::expected<InterfaceHandle, InterfaceError> start_ax25_kiss_interface(SerialRuntime runtime,
                                                                         AX25KissConfig config, uint64_t id,
                                                                         TransportInbox inbox) {
  if (auto refused = ax25kiss_config_error(config))
    return std::unexpected(InterfaceError::send_failed("ax25kiss config: " + *refused));
  SerialPortSettings settings{config.port, config.speed,
                              serial_line_settings(config.databits, config.parity, config.stopbits)};
  auto port = SerialPort::open(settings, runtime);
  if (!port) return std::unexpected(InterfaceError::send_failed("ax25kiss serial open: " + port.error().message()));
  BASE_LOG(info, kAx25Target, "AX.25 KISS interface opened", {"name", config.name}, {"port", config.port},
           {"baud", config.speed}, {"src_call", config.callsign}, {"src_ssid", int{config.ssid}});
  auto writer_port = port->duplicate();
  if (!writer_port)
    return std::unexpected(InterfaceError::send_failed("ax25kiss clone: " + writer_port.error().message()));
  auto setup_port = port->duplicate();
  if (!setup_port)
    return std::unexpected(InterfaceError::send_failed("ax25kiss init clone: " + setup_port.error().message()));

  NewInterfaceHandle parts =
      new_interface_handle(config.name, id, {kAx25KissBitrate, kKissModemMtu, config.mode}, kKissModemTxCapacity);
  InterfaceHandle& handle = parts.handle;
  base::ByteVec block;
  kiss_tnc_config_frames(config, block);
  // Starts set, so the first packet goes out without waiting for a report.
  SharedFlag ready = new_flag(true);
  // Copied because config is moved into the writer's inputs below; the set-up block is built
  // before that move for the same reason.
  const std::string name = config.name;
  // The members are initialized in the order written, so flow_control is read before config is
  // moved into addresses.
  AX25KissWriterInputs writer{.write = serial_port_write(std::make_shared<SerialPort>(std::move(*writer_port))),
                              .transmit = std::move(parts.transmit),
                              .tx_bytes = handle.tx_bytes,
                              .ready = ready,
                              .online = handle.online,
                              .flow_control = config.flow_control,
                              .addresses = std::move(config),
                              .timers = runtime.timers};
  KissReaderInputs reader{.read = serial_port_read(std::make_shared<SerialPort>(std::move(*port))),
                          .id = id,
                          .inbox = std::move(inbox),
                          .online = handle.online,
                          .rx_bytes = handle.rx_bytes};
  base::spawn(runtime.io, ax25_setup_then_write(std::move(*setup_port), std::move(block), name, std::move(writer)),
              "ax25kiss writer");
  // The handle keeps the reader as its driver task. The writer ends by itself when the transmit
  // queue closes, a write fails or a wait finds the interface offline.
  handle.driver_task =
      base::spawn(runtime.io, run_ax25kiss_reader(std::move(reader), std::move(ready)), "ax25kiss reader");
  return std::move(parts.handle);
}

}  // namespace rns::iface
