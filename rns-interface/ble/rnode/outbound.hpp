#pragma once
// The outbound side of one Bluetooth RNode connection: a pump from the interface's transmit
// channel and a writer that KISS-frames each packet and writes it to the NUS RX characteristic
// in chunks, with the radio's flow control and the station-ID beacon.

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/timers.hpp"
#include "rns-interface/ble/rnode/client.hpp"
#include "rns-interface/interface.hpp"
#include "rns-interface/serial/rnode/writer.hpp"
#include "rns-interface/stream_driver.hpp"

#include <asio/awaitable.hpp>

#include <optional>

namespace rns::iface::ble {

inline constexpr uint64_t kNusWriteChunk = 244;

// A connected, subscribed RNode.
struct BleRnodeConnection {
  BlePeripheralPtr peripheral;
  BleCharacteristic rx;
  BleCharacteristic tx;
  uint64_t write_mtu = kNusWriteChunk;
};

// Writes `bytes` in consecutive writes without response of at most `chunk` (>= 1) bytes; the
// first failing write ends it with "BLE write: ...".
asio::awaitable<std::expected<void, InterfaceError>> write_nus_chunked(BlePeripheral& peripheral,
                                                                       const BleCharacteristic& characteristic,
                                                                       base::ByteSpan bytes, uint64_t chunk);

struct BleRnodeWriterState {
  BleRnodeConnection connection;
  SharedCounter tx_bytes;
  SharedFlag online;
  SharedFlag ready;
  bool flow_control = false;
  std::optional<RNodeStationId> station_id;
  base::TimerSource* timers = nullptr;
};

// When the station-ID beacon is due: the time of the first frame since the last beacon.
class StationIdClock {
 public:
  StationIdClock(const std::optional<RNodeStationId>& station_id, base::TimerSource& timers)
      : station_id_(&station_id), timers_(&timers) {}
  // A frame goes out: the callsign itself counts as the beacon.
  void note(base::ByteSpan frame);
  bool due() const;

 private:
  const std::optional<RNodeStationId>* station_id_;
  base::TimerSource* timers_;
  std::optional<base::MonoInstant> first_transmission_;
};

// Waits while the radio reports not ready, polling every 10 ms; false when the interface went
// offline. A radio that stops reporting ready must not hold the interface online while nothing
// leaves: after 5 s the frame goes anyway, with a warning.
asio::awaitable<bool> wait_until_radio_ready(base::TimerSource& timers, SharedFlag ready, SharedFlag online);

// Writes the frames of `frames` until it closes, the interface goes offline during a ready
// wait, or a write fails (which clears online).
asio::awaitable<void> run_ble_rnode_writer(BleRnodeWriterState state, base::Receiver<base::Bytes> frames);

}  // namespace rns::iface::ble
