/*
 * Runs a serial port as a packet interface with two coroutines, each owning its own handle of the
 * port. Bytes read go through an HDLC decoder and on to the transport inbox; packets from the
 * transmit channel are framed and written out. The two tasks share only the online flag, which
 * either clears on failure.
 */
#include "rns-interface/serial/serial.hpp"

#include "base/log.hpp"
#include "rns-interface/hdlc.hpp"

#include <array>
#include <utility>

namespace rns::iface {

namespace {

constexpr const char* kSerialTarget = "rns_interface::serial";

}  // namespace

SerialConfig new_serial_interface_config(std::string name, std::string port) {
  return SerialConfig{.name = std::move(name), .port = std::move(port)};
}

std::expected<InterfaceHandle, InterfaceError> start_serial_interface(SerialRuntime runtime, SerialConfig config,
                                                                      uint64_t id, TransportInbox inbox) {
  auto port = SerialPort::open({config.port, config.speed, config.line}, runtime);
  if (!port) return std::unexpected(InterfaceError::send_failed("serial open: " + port.error().message()));
  BASE_LOG(info, kSerialTarget, "serial interface opened", {"name", config.name}, {"port", config.port},
           {"baud", config.speed});
  // Taken while `port` is still owned here, since the reader's spawn moves it away. Both ways to
  // fail come before the first spawn, so an error leaves no task running.
  auto writer_port = port->duplicate();
  if (!writer_port)
    return std::unexpected(InterfaceError::send_failed("serial clone: " + writer_port.error().message()));
  NewInterfaceHandle parts =
      new_interface_handle(config.name, id, {config.speed, kSerialMtu, config.mode}, kSerialTxCapacity);
  InterfaceHandle& handle = parts.handle;
  base::spawn(runtime.io,
              run_serial_writer(std::move(*writer_port), std::move(parts.transmit), handle.tx_bytes, handle.online),
              "serial writer");
  handle.driver_task = base::spawn(
      runtime.io, run_serial_reader(std::move(*port), id, std::move(inbox), handle.online, handle.rx_bytes),
      "serial reader");
  return std::move(parts.handle);
}

asio::awaitable<void> run_serial_reader(SerialPort port, uint64_t id, TransportInbox inbox, SharedFlag online,
                                        SharedCounter rx_bytes) {
  std::array<uint8_t, kSerialReadChunk> buffer{};
  // Lives outside the loop because a frame may be split over reads: its start stays in the decoder
  // until a later chunk completes it.
  HdlcDecoder decoder;
  while (online->load()) {
    auto got = co_await serial_read_chunk(port, buffer);
    if (!got) {
      BASE_LOG(warn, kSerialTarget, "serial read error", {"error", got.error().message()});
      online->store(false);
      co_return;
    }
    // An empty read goes back to the loop condition, which is where a flag cleared by the writer
    // is noticed.
    if (*got == 0) continue;
    rx_bytes->fetch_add(*got);
    std::vector<base::ByteVec> frames = hdlc_deframe(decoder, base::ByteSpan(buffer.data(), *got));
    auto delivery = deliver_inbound_all(inbox, id, std::move(frames));
    if (!co_await std::move(delivery)) {
      BASE_LOG(warn, kSerialTarget, "transport channel closed", {"id", id});
      online->store(false);
      co_return;
    }
  }
  port.close();
}

asio::awaitable<void> run_serial_writer(SerialPort port, base::Receiver<base::Bytes> transmit,
                                        SharedCounter tx_bytes, SharedFlag online) {
  base::ByteVec framed;
  while (auto packet = co_await transmit.recv()) {
    tx_bytes->fetch_add(packet->size());
    // The buffer is reused for each packet; without the clear, the previous frame would go out
    // again ahead of this one.
    framed.clear();
    hdlc_frame_into(*packet, framed);
    auto written = co_await serial_write_frame(port, framed);
    if (!written) {
      BASE_LOG(warn, kSerialTarget, "serial write error", {"error", written.error().message()});
      online->store(false);
      co_return;
    }
  }
}

}  // namespace rns::iface
