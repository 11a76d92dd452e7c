/*
 * Reads a KISS port until it fails, goes offline or the transport closes, turning bytes into
 * frames, frames into packets through the caller's `sort`, and packets into inbox deliveries.
 */
#include "rns-interface/kiss_port.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <utility>

namespace rns::iface {

// Units of 10 ms, rounded down and capped to fit one byte: 9 gives 0, 255 gives 25, 3000 gives
// 255.
uint8_t kiss_time_units(uint32_t milliseconds) {
  return static_cast<uint8_t>(std::min<uint32_t>(milliseconds / 10, 255));
}

asio::awaitable<void> run_kiss_port_reader(KissReaderInputs in, KissFrameSorter sort, KissReaderTexts texts) {
  const base::log::Target& log = base::log::target(texts.target);
  // Lives outside the loop because a frame may span several reads.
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
    // An empty read is not an end: the loop checks `online` and reads again.
    if (*got == 0) continue;
    in.rx_bytes->fetch_add(*got);
    std::vector<KissFrame> frames = kiss_deframe(deframer, base::ByteSpan(buffer.data(), *got));
    // The high nibble of a KISS command byte is the port, so 0x10 becomes command 0x00 before
    // sorting.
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
