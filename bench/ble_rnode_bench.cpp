// The Bluetooth RNode's outbound framing: KISS framing plus the chunked writes of a 500-byte
// packet to a characteristic that takes every write at once, against a bare KISS frame copied
// into 244-byte pieces. The first must stay within 3x of the second.

#include "rns-interface/ble/rnode/address.hpp"
#include "rns-interface/ble/rnode/outbound.hpp"
#include "rns-interface/kiss.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

namespace {

using rns::iface::ble::BleCharacteristic;
using rns::iface::ble::BleNotification;
using rns::iface::ble::BlePeripheralProperties;
using rns::iface::ble::ClientResult;

// Takes every write and keeps nothing but a byte count.
class NullPeripheral final : public rns::iface::ble::BlePeripheral {
 public:
  std::string object_path() const override { return "/null"; }
  rns::iface::ble::BleAddress address() const override { return {}; }
  // Success holding an empty optional: the caller sees a peripheral with no properties, not a
  // failed call.
  asio::awaitable<ClientResult<std::optional<BlePeripheralProperties>>> properties() override { co_return std::nullopt; }
  asio::awaitable<ClientResult<void>> connect() override { co_return ClientResult<void>{}; }
  asio::awaitable<ClientResult<bool>> is_connected() override { co_return true; }
  asio::awaitable<ClientResult<void>> disconnect() override { co_return ClientResult<void>{}; }
  asio::awaitable<ClientResult<void>> discover_services() override { co_return ClientResult<void>{}; }
  std::vector<BleCharacteristic> characteristics() override { return {}; }
  asio::awaitable<ClientResult<void>> subscribe(const BleCharacteristic&) override { co_return ClientResult<void>{}; }
  // An asio awaitable starts suspended, so the count grows only once the returned task is awaited.
  // Only the size of the span is read, and the total runs over the whole benchmark.
  asio::awaitable<ClientResult<void>> write_command(const BleCharacteristic&, base::ByteSpan value) override {
    written += value.size();
    co_return ClientResult<void>{};
  }
  asio::awaitable<ClientResult<base::Receiver<BleNotification>>> notifications() override {
    co_return std::unexpected(std::string("none"));
  }
  size_t written = 0;
};

base::ByteVec bench_packet() {
  base::ByteVec packet(500);
  // 7 is odd, so i * 7 modulo 256 takes all 256 byte values before it repeats. Both bytes that
  // KISS has to escape therefore occur: 0xC0 at indexes 64 and 320, 0xDB at 141 and 397.
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7);
  return packet;
}

void BM_BleRnodeChunkedWrite(benchmark::State& state) {
  const base::ByteVec packet = bench_packet();
  NullPeripheral peripheral;
  const BleCharacteristic rx{.uuid = rns::iface::ble::kNusRx};
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The loop sits inside one coroutine, so the spawn is paid once and not per iteration.
        for (auto _ : state) {
          const base::ByteVec framed = rns::iface::kiss_frame(packet);
          auto written = co_await rns::iface::ble::write_nus_chunked(peripheral, rx, framed, 244);
          benchmark::DoNotOptimize(written);
        }
      },
      asio::detached);
  // Runs the coroutine to its end on this thread, which keeps the locals it captured by reference
  // alive for as long as it uses them.
  io.run();
  benchmark::DoNotOptimize(peripheral.written);
}
BENCHMARK(BM_BleRnodeChunkedWrite);

void BM_BareKissFrameIntoPieces(benchmark::State& state) {
  const base::ByteVec packet = bench_packet();
  // The same 244 as the chunk size given to write_nus_chunked; change both together, or the two
  // benchmarks no longer cut the frame alike.
  std::array<uint8_t, 244> piece{};
  for (auto _ : state) {
    const base::ByteVec framed = rns::iface::kiss_frame(packet);
    for (size_t at = 0; at < framed.size(); at += piece.size()) {
      // Two pieces hold 488 bytes, less than the packet alone, so a shorter last piece follows;
      // the min stops memcpy from reading past the frame.
      const size_t n = std::min(piece.size(), framed.size() - at);
      std::memcpy(piece.data(), framed.data() + at, n);
      benchmark::DoNotOptimize(piece);
    }
  }
}
BENCHMARK(BM_BareKissFrameIntoPieces);

}  // namespace

BENCHMARK_MAIN();
