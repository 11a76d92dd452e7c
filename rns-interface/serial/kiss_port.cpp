/*
 * Turns a serial port into read and write functions and runs the receive loop on top of them. Each
 * chunk passes through the deframer, the modem kind's sorter and the transport inbox before the
 * next read begins. A failed read or a closed inbox clears the shared `online` flag and ends the
 * loop.
 */
#include "rns-interface/serial/kiss_port.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <utility>

namespace rns::iface {

namespace {

// The coroutine holds its own share of the port, so a suspended read stays valid even if the
// function that started it is destroyed.
asio::awaitable<PortReadResult> kiss_port_read_once(std::shared_ptr<SerialPort> port, std::span<uint8_t> buffer) {
  auto read = serial_read_chunk(*port, buffer);
  auto got = co_await std::move(read);
  if (!got) co_return std::unexpected(got.error().message());
  co_return *got;
}

asio::awaitable<std::expected<void, std::string>> kiss_port_write_once(std::shared_ptr<SerialPort> port,
                                                                       base::ByteVec bytes) {
  auto write = serial_write_frame(*port, bytes);
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(written.error().message());
  co_return std::expected<void, std::string>();
}

}  // namespace

PortRead serial_port_read(std::shared_ptr<SerialPort> port) {
  return [port = std::move(port)](std::span<uint8_t> buffer) { return kiss_port_read_once(port, buffer); };
}

PortWrite serial_port_write(std::shared_ptr<SerialPort> port) {
  return [port = std::move(port)](base::ByteVec bytes) { return kiss_port_write_once(port, std::move(bytes)); };
}

asio::awaitable<void> write_setup_block(SerialPort setup, base::ByteVec block) {
  auto write = serial_write_frame(setup, block);
  (void)co_await std::move(write);
  // Reached after a failed write too, since the result is dropped.
  setup.close();
}

uint8_t kiss_time_units(uint32_t milliseconds) {
  // The cap comes before the cast: 5000 ms gives 500, which would otherwise wrap to 244. Division
  // rounds down, so 9 ms gives 0.
  return static_cast<uint8_t>(std::min<uint32_t>(milliseconds / 10, 255));
}

asio::awaitable<void> run_kiss_port_reader(KissReaderInputs in, KissFrameSorter sort, KissReaderTexts texts) {
  const base::log::Target& log = base::log::target(texts.target);
  // Lives across reads so that a frame split between chunks is completed.
  KissDeframer deframer;
  base::ByteVec buffer(kKissModemReadSize);
  while (in.online->load()) {
    auto read = in.read(std::span<uint8_t>(buffer));
    PortReadResult got = co_await std::move(read);
    if (!got) {
      BASE_LOG_TO(log, warn, texts.read_error, {"error", got.error()});
      in.online->store(false);
      co_return;
    }
    // A time-out is no error; it lets the loop look at `online` again.
    if (*got == 0) continue;
    in.rx_bytes->fetch_add(*got);
    std::vector<KissFrame> frames = kiss_deframe(deframer, base::ByteSpan(buffer.data(), *got));
    // Port 1 data, 0x10, becomes 0x00 and port 1 READY, 0x1F, becomes 0x0F.
    for (auto& frame : frames) frame.command &= 0x0F;
    std::vector<base::ByteVec> packets = sort(frames);
    auto delivery = deliver_inbound_all(in.inbox, in.id, std::move(packets));
    if (!co_await std::move(delivery)) {
      BASE_LOG_TO(log, warn, "transport channel closed", {"id", in.id});
      in.online->store(false);
      co_return;
    }
  }
}

}  // namespace rns::iface
