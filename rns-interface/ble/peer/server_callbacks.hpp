#pragma once
// The peripheral role's callbacks and the state that joins them to the mesh: RX writes become
// frames on the inbound frame channel, a TX subscription parks its notifier, and the fan-out
// hands frames to the subscribers. Each TX characteristic has one subscriber at a time, with one
// bounded queue drained in order by one task: a frame handed over while the previous one is
// still being sent waits its turn instead of finding no subscriber.

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/task.hpp"
#include "rns-interface/ble/peer/gatt_server.hpp"

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace rns::iface::ble::peer {

class MeshContext;

inline constexpr size_t kInboundFrameCapacity = 256;
inline constexpr size_t kNotifyQueueCapacity = 64;

// One value written to RX by a remote central.
struct LinuxRxFrame {
  std::string peer;  // the writer's address text
  base::ByteVec bytes;
};

// The RX sender and receiver slots, each behind its own mutex.
class RxChannelSlots {
 public:
  // A new inbound frame channel in both slots, releasing the ends an earlier start left.
  void install(size_t capacity = kInboundFrameCapacity);
  std::optional<base::Sender<LinuxRxFrame>> sender();
  // The receiving end, taken out of its slot (once per start).
  std::optional<base::Receiver<LinuxRxFrame>> take_receiver();
  void clear();

 private:
  std::mutex sender_mutex_;
  std::optional<base::Sender<LinuxRxFrame>> sender_;  // guarded by sender_mutex_
  std::mutex receiver_mutex_;
  std::optional<base::Receiver<LinuxRxFrame>> receiver_;  // guarded by receiver_mutex_
};

// TX characteristic -> its subscriber: a notifier with its queue and the task that drains it.
class NotifierRegistry : public std::enable_shared_from_this<NotifierRegistry> {
 public:
  enum class Offer { Queued, NoSubscriber, QueueFull, Contended };

  // Parks `notifier` as the subscriber of `characteristic`, releasing the one it displaces; true
  // when the characteristic already had an entry.
  bool subscribe(const Uuid& characteristic, BleNotifierPtr notifier, const asio::any_io_executor& executor);
  // Queues one frame for the subscriber without waiting.
  Offer offer(const Uuid& characteristic, base::ByteVec frame);
  // Removes every entry; how many held a subscriber.
  size_t clear();
  // Characteristics with a live subscriber.
  size_t subscribers();

 private:
  struct Entry {
    uint64_t id = 0;
    std::optional<base::Sender<base::ByteVec>> queue;  // empty: retired
    base::TaskHandle drain;
  };
  static asio::awaitable<void> drain(std::shared_ptr<NotifierRegistry> registry, Uuid characteristic, uint64_t id,
                                     BleNotifierPtr notifier, base::Receiver<base::ByteVec> queue);
  void retire(const Uuid& characteristic, uint64_t id);

  std::mutex mutex_;
  std::map<Uuid, Entry> entries_;  // guarded by mutex_
  uint64_t next_id_ = 0;           // guarded by mutex_
};

// The RX write callback: never waits, and the daemon is always answered with success.
void on_rx_write(MeshContext& mesh, const Uuid& characteristic, base::ByteVec value, BleAddress writer);
// The TX notification-start callback.
void on_tx_subscribe(MeshContext& mesh, const Uuid& characteristic, BleNotifierPtr notifier);
// Hands one frame to the subscriber of `characteristic`; never waits, drops with a log line.
void notify_tx_subscriber(MeshContext& mesh, const Uuid& characteristic, base::ByteSpan payload);
// Empties both channel slots.
void clear_linux_ble_channels(MeshContext& mesh);

}  // namespace rns::iface::ble::peer
