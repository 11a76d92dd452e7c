#pragma once
// The outbound path of the Bluetooth mesh: the fan-out that takes each packet from the
// interface's transmit channel to every central-side peer's writer queue and to the
// subscribers of this node's peripheral, and the per-peer writers that turn queued packets
// into GATT writes.

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/timers.hpp"
#include "rns-interface/ble/peer/packet_sources.hpp"
#include "rns-interface/ble/rnode/client.hpp"
#include "rns-interface/interface.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rns::iface::ble {

inline constexpr size_t kBleWriterQueueCapacity = 64;
inline constexpr base::MonoDuration kBleFragmentGap = std::chrono::milliseconds(8);
inline constexpr base::MonoDuration kBleWriteLimit = std::chrono::seconds(5);
inline constexpr base::MonoDuration kBleWriterCheck = std::chrono::seconds(1);
// The TX characteristics notified, in this order: family A, then family B.
inline constexpr std::string_view kBleFanOutTxA = "a1b2c3d4-e5f6-4a5b-8c9d-0e1f2a3b4c5f";
inline constexpr std::string_view kBleFanOutTxB = "37145b00-442d-4a94-917f-8f42c5da28e4";

// Peer key ("central:" and the address text) → sending end of that peer writer's queue.
class BleWriterRegistry {
 public:
  struct Entry {
    std::string key;
    base::Sender<base::Bytes> queue;
  };
  using Snapshot = std::shared_ptr<const std::vector<Entry>>;

  // Enters `queue` under `key`, replacing an older queue of that key.
  void insert(std::string key, base::Sender<base::Bytes> queue);
  void remove(const std::string& key);
  // Removes the entries of `keys` whose queue is closed (a queue entered since stays).
  void remove_closed(const std::vector<std::string>& keys);
  // The entries as they are now; later changes make a new list and leave this one as it is.
  Snapshot snapshot() const;
  size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  Snapshot entries_ = std::make_shared<const std::vector<Entry>>();  // guarded by mutex_
};

// The peripheral's notify path, as the fan-out sees it: hands one frame to the subscriber of
// a TX characteristic without waiting, dropping it (with its own log line) when it cannot.
class BleTxNotifier {
 public:
  virtual ~BleTxNotifier() = default;
  virtual void notify_tx_subscriber(std::string_view characteristic_uuid, base::Bytes frame) = 0;
};

// Waits 8 ms after every fragment but the last.
asio::awaitable<void> pace_ble_fragment(base::TimerSource& timers, size_t index, size_t count);

struct BleFanOutContext {
  // True while the interface runs and its generation is the one of this start.
  std::function<bool()> current;
  std::shared_ptr<BleWriterRegistry> writers;
  std::shared_ptr<BleTxNotifier> notifier;  // nothing: no peripheral role
  SharedCounter tx_bytes;
  base::TimerSource* timers = nullptr;
};

// Delivers each packet of `transmit` to every writer queue (never waiting; a full queue loses
// that copy with a warning), then notifies it in 244-byte frames on both TX characteristics.
// Ends when `transmit` closes or `current` turns false (seen at the next packet).
asio::awaitable<void> run_ble_fan_out(BleFanOutContext context, base::Receiver<base::Bytes> transmit);

struct BlePeerWriterContext {
  std::string peer;  // address text, as the packet-source memory knows the peer
  BlePeripheralPtr peripheral;
  BleCharacteristic rx;
  size_t frame_size = 182;  // the central role's write frame
  SharedFlag alive;              // the link's flag, shared with its link task
  std::function<bool()> running;  // the interface's running flag
  std::shared_ptr<BlePacketSources> sources;
  base::TimerSource* timers = nullptr;
};

// Writes the packets of `queue` to the peer's RX characteristic, skipping those the peer itself
// sent in the last 30 s. Ends, clearing `alive`, when the queue closes, `alive` or `running` is
// found false (checked at least every second), or a write fails or takes 5 s.
asio::awaitable<void> run_ble_peer_writer(BlePeerWriterContext context, base::Receiver<base::Bytes> queue);

}  // namespace rns::iface::ble
