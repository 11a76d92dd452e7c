/*
 * Sends packets to a Bluetooth RNode one at a time. The writer takes a frame from its channel, or
 * the callsign when a beacon is due, waits for the radio to be ready, wraps the bytes in KISS and
 * writes them in chunks. It shares the online and ready flags with the rest of the interface, and
 * ends when the channel closes, the link goes offline or a write fails.
 */
#include "rns-interface/ble/rnode/outbound.hpp"

#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "rns-interface/kiss.hpp"

#include <algorithm>

namespace rns::iface::ble {

namespace {

constexpr const char* kBleOutboundTarget = "rns_interface::ble_rnode";

class BleRnodeWriter {
 public:
  BleRnodeWriter(BleRnodeWriterState state, base::Receiver<base::Bytes> frames)
      : s_(std::move(state)), frames_(std::move(frames)), station_(s_.station_id, *s_.timers) {}

  asio::awaitable<void> run() {
    for (;;) {
      std::optional<base::Bytes> frame;
      if (!s_.station_id) {
        frame = co_await frames_.recv();
        if (!frame) co_return;
      } else {
        const base::MonoInstant check = s_.timers->now() + std::chrono::seconds(1);
        // Wakes after a second without a frame to check the beacon; the deadline is set anew on
        // each pass.
        auto event = co_await base::select(base::recv_from(frames_), base::at_deadline(*s_.timers, check));
        if (event.index() == 0) {
          frame = std::move(std::get<0>(event));
          if (!frame) co_return;
        } else if (!station_.due()) {
          continue;
        } else {
          BASE_LOG(debug, kBleOutboundTarget, "BLE RNode transmitting station-ID beacon");
        }
      }
      // No frame here means the beacon is due. The callsign takes the same path as a packet, so
      // note() sees it and restarts the clock.
      const base::ByteSpan bytes = frame ? frame->span() : base::ByteSpan(s_.station_id->callsign);
      if (!co_await write_frame(bytes)) co_return;
    }
  }

 private:
  asio::awaitable<bool> write_frame(base::ByteSpan bytes) {
    station_.note(bytes);
    // Counts the payload before KISS framing, and before the wait and write that may still fail.
    s_.tx_bytes->fetch_add(bytes.size());
    if (s_.flow_control && !co_await wait_until_radio_ready(*s_.timers, s_.ready, s_.online)) co_return false;
    const base::ByteVec framed = kiss_frame(bytes);
    auto written = co_await write_nus_chunked(*s_.connection.peripheral, s_.connection.rx, framed,
                                              s_.connection.write_mtu);
    if (!written) {
      BASE_LOG(warn, kBleOutboundTarget, "BLE RNode write error", {"error", format_interface_error(written.error())});
      s_.online->store(false);
      co_return false;
    }
    co_return true;
  }

  // station_ keeps a pointer into s_, so s_ must be declared first and the writer must stay where
  // it was built.
  BleRnodeWriterState s_;
  base::Receiver<base::Bytes> frames_;
  StationIdClock station_;
};

}  // namespace

asio::awaitable<std::expected<void, InterfaceError>> write_nus_chunked(BlePeripheral& peripheral,
                                                                       const BleCharacteristic& characteristic,
                                                                       base::ByteSpan bytes, uint64_t chunk) {
  // A chunk of 0 becomes 1, or the loop would not advance. With 244, 500 bytes go out as 244, 244
  // and 12.
  const size_t step = static_cast<size_t>(std::max<uint64_t>(chunk, 1));
  for (size_t at = 0; at < bytes.size(); at += step) {
    const base::ByteSpan piece = bytes.subspan(at, std::min(step, bytes.size() - at));
    auto written = co_await peripheral.write_command(characteristic, piece);
    if (!written) co_return std::unexpected(InterfaceError::send_failed("BLE write: " + written.error()));
  }
  co_return std::expected<void, InterfaceError>{};
}

// The first frame after a beacon sets the time and later ones leave it alone.
void StationIdClock::note(base::ByteSpan frame) {
  if (!*station_id_) return;
  if (std::ranges::equal(frame, (*station_id_)->callsign))
    first_transmission_.reset();
  else if (!first_transmission_)
    first_transmission_ = timers_->now();
}

// With an interval of 600, 599.9 s counts as 599 and is not due. Without a transmission since the
// last beacon, none is due.
bool StationIdClock::due() const {
  if (!*station_id_ || !first_transmission_) return false;
  // Whole seconds compared as unsigned: any configured interval, however large, is safe.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(timers_->now() - *first_transmission_);
  return elapsed.count() >= 0 && static_cast<uint64_t>(elapsed.count()) >= (*station_id_)->interval_s;
}

asio::awaitable<bool> wait_until_radio_ready(base::TimerSource& timers, SharedFlag ready, SharedFlag online) {
  const base::MonoInstant limit = timers.now() + kRNodeReadyLimit;
  while (!ready->load()) {
    co_await timers.sleep_for(kRNodeReadyPoll);
    if (!online->load()) co_return false;
    // Ready is read again after the sleep, so a radio that recovers on the last poll causes no
    // warning.
    if (!ready->load() && timers.now() >= limit) {
      BASE_LOG(warn, kBleOutboundTarget, "BLE RNode flow control timeout, proceeding anyway");
      break;
    }
  }
  co_return true;
}

asio::awaitable<void> run_ble_rnode_writer(BleRnodeWriterState state, base::Receiver<base::Bytes> frames) {
  BleRnodeWriter writer(std::move(state), std::move(frames));
  co_await writer.run();
}

}  // namespace rns::iface::ble
