/*
 * Moves bytes between the GATT callbacks and the mesh by way of bounded queues. Inbound, a write
 * is turned into a frame and tried on a copy of the slot's sender; outbound, a payload is offered
 * to the registry, where one coroutine per subscription sends queued frames in order. Writes are
 * kept only after install() has filled the slots, and subscriptions only once the context has an
 * executor. Objects taken out of a slot or the map are parked in locals declared before the lock,
 * so their destructors run after it is released.
 */
#include "rns-interface/ble/peer/server_callbacks.hpp"

#include "base/log.hpp"
#include "rns-interface/ble/peer/state.hpp"
#include "rns-interface/ble/rnode/address.hpp"

#include <utility>
#include <vector>

namespace rns::iface::ble::peer {

namespace {

constexpr const char* kServerCallbacksTrace = "ble_trace";

}  // namespace

// The two slots change one after the other, not atomically. A write that lands between the two
// steps already goes to the new channel and waits there for its receiver.
void RxChannelSlots::install(size_t capacity) {
  auto [tx, rx] = base::channel<LinuxRxFrame>(capacity);
  std::optional<base::Sender<LinuxRxFrame>> old_sender;  // released outside the locks
  std::optional<base::Receiver<LinuxRxFrame>> old_receiver;
  {
    std::lock_guard lock(sender_mutex_);
    old_sender = std::exchange(sender_, std::move(tx));
  }
  std::lock_guard lock(receiver_mutex_);
  old_receiver = std::exchange(receiver_, std::move(rx));
}

std::optional<base::Sender<LinuxRxFrame>> RxChannelSlots::sender() {
  std::lock_guard lock(sender_mutex_);
  // Returns a copy: the slot stays filled, and the caller sends without holding the mutex. A copy
  // obtained before clear() can still outlive it.
  return sender_;
}

std::optional<base::Receiver<LinuxRxFrame>> RxChannelSlots::take_receiver() {
  std::lock_guard lock(receiver_mutex_);
  // A moved-from optional stays engaged, so the exchange with nullopt is what makes a second call
  // return empty.
  return std::exchange(receiver_, std::nullopt);
}

void RxChannelSlots::clear() {
  std::optional<base::Sender<LinuxRxFrame>> old_sender;
  {
    std::lock_guard lock(sender_mutex_);
    old_sender = std::exchange(sender_, std::nullopt);
  }
  // Our sender goes before the receiver slot is touched. If the receiver was taken earlier, its
  // holder can still read what was queued and then sees the channel closed; if not, the queued
  // frames go with it.
  old_sender.reset();
  std::optional<base::Receiver<LinuxRxFrame>> old_receiver;
  std::lock_guard lock(receiver_mutex_);
  old_receiver = std::exchange(receiver_, std::nullopt);
}

bool NotifierRegistry::subscribe(const Uuid& characteristic, BleNotifierPtr notifier,
                                 const asio::any_io_executor& executor) {
  auto [tx, rx] = base::channel<base::ByteVec>(kNotifyQueueCapacity);
  Entry displaced_entry;  // released outside the lock
  bool displaced = false;
  {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and tell apart successive subscriptions to one characteristic. If
    // subscription 1 is replaced by 2, a late retire(characteristic, 1) finds id 2 and leaves the
    // new subscriber alone.
    const uint64_t id = ++next_id_;
    auto it = entries_.find(characteristic);
    displaced = it != entries_.end();
    if (displaced) displaced_entry = std::move(it->second);
    Entry& entry = entries_[characteristic];
    entry.id = id;
    entry.queue = std::move(tx);
    // Spawned with the mutex held, so a retire() from the new task cannot look at the entry before
    // id, queue and handle are all set. shared_from_this() requires the registry to be owned by a
    // shared_ptr and keeps it alive while the task runs.
    entry.drain = base::spawn(executor, drain(shared_from_this(), characteristic, id, std::move(notifier), std::move(rx)),
                              "ble notify drain");
  }
  // Frames still waiting in the displaced queue are not carried over to the new notifier.
  displaced_entry.drain.abort();
  return displaced;
}

NotifierRegistry::Offer NotifierRegistry::offer(const Uuid& characteristic, base::ByteVec frame) {
  // A failed try_lock says nothing about whether a subscriber exists, hence a result of its own.
  // The caller's frame is dropped in that case too.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return Offer::Contended;
  auto it = entries_.find(characteristic);
  if (it == entries_.end() || !it->second.queue) return Offer::NoSubscriber;
  auto sent = it->second.queue->try_send(std::move(frame));
  if (sent) return Offer::Queued;
  // A closed queue has no receiver left to drain it, which for the caller amounts to having no
  // subscriber.
  return sent.error().is_full() ? Offer::QueueFull : Offer::NoSubscriber;
}

size_t NotifierRegistry::clear() {
  std::map<Uuid, Entry> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
  }
  size_t count = 0;
  for (auto& [uuid, entry] : taken) {
    // Retired entries are removed and aborted too but not counted: two entries, one of them
    // retired, give 1.
    if (entry.queue) ++count;
    entry.drain.abort();
  }
  return count;
}

size_t NotifierRegistry::subscribers() {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const auto& [uuid, entry] : entries_)
    if (entry.queue) ++count;
  return count;
}

// Empties the queue but keeps the entry, because the caller is the very task whose handle the
// entry holds. A later subscribe() on this characteristic therefore still reports a displaced
// entry.
void NotifierRegistry::retire(const Uuid& characteristic, uint64_t id) {
  std::optional<base::Sender<base::ByteVec>> retired;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(characteristic);
  if (it != entries_.end() && it->second.id == id) retired = std::exchange(it->second.queue, std::nullopt);
}

// The parameters are taken by value because the coroutine outlives the subscribe() call that
// starts it; references to that call's arguments would dangle.
asio::awaitable<void> NotifierRegistry::drain(std::shared_ptr<NotifierRegistry> registry, Uuid characteristic,
                                              uint64_t id, BleNotifierPtr notifier,
                                              base::Receiver<base::ByteVec> queue) {
  const std::string uuid = uuid_text(characteristic);
  for (;;) {
    auto frame = co_await queue.recv();
    if (!frame) co_return;  // displaced or cleared
    auto sending = notifier->notify(std::move(*frame));
    auto sent = co_await std::move(sending);
    if (!sent) {
      BASE_LOG(warn, kServerCallbacksTrace, "Linux BLE notify failed; central likely dropped",
               {"step", "linux_notify.notify_failed"}, {"char_uuid", uuid}, {"error", sent.error()});
      registry->retire(characteristic, id);
      co_return;
    }
    // Checked after a successful send, so a central that stops while the queue is idle stays
    // counted as a subscriber until one more frame has gone out.
    if (notifier->stopped()) {
      BASE_LOG(info, kServerCallbacksTrace, "Linux BLE: subscriber dropped — notifier retired from registry",
               {"step", "linux_notify.notifier_stopped"}, {"char_uuid", uuid});
      registry->retire(characteristic, id);
      co_return;
    }
  }
}

void on_rx_write(MeshContext& mesh, const Uuid& characteristic, base::ByteVec value, BleAddress writer) {
  const std::string peer = ble_address_text(writer);
  auto sender = mesh.rx_slots().sender();
  if (!sender) return;
  // Read before the move below, which leaves value without its bytes; the log line needs the
  // original length. peer is copied into the frame for the same reason.
  const size_t bytes = value.size();
  auto sent = sender->try_send(LinuxRxFrame{peer, std::move(value)});
  if (!sent)
    BASE_LOG(warn, kServerCallbacksTrace, "Linux BLE RX: inbound channel full, dropping frame",
             {"step", "linux_rx.channel_full"}, {"peer", peer}, {"char_uuid", uuid_text(characteristic)},
             {"bytes", bytes}, {"err", sent.error().is_full() ? "full" : "closed"});
}

void on_tx_subscribe(MeshContext& mesh, const Uuid& characteristic, BleNotifierPtr notifier) {
  auto executor = mesh.executor();
  if (!executor) return;  // no start has run: nothing can be registered
  const bool displaced = mesh.notifiers().subscribe(characteristic, std::move(notifier), *executor);
  BASE_LOG(info, kServerCallbacksTrace, "Linux BLE: central subscribed to TX characteristic",
           {"step", "linux_notify.subscribe"}, {"char_uuid", uuid_text(characteristic)}, {"displaced", displaced});
}

void notify_tx_subscriber(MeshContext& mesh, const Uuid& characteristic, base::ByteSpan payload) {
  const size_t bytes = payload.size();
  // The span belongs to the caller, while a queued frame is sent later by another task, so the
  // bytes are copied into a vector of their own.
  switch (mesh.notifiers().offer(characteristic, base::ByteVec(payload.begin(), payload.end()))) {
    case NotifierRegistry::Offer::Queued:
      return;
    case NotifierRegistry::Offer::Contended:
      BASE_LOG(warn, kServerCallbacksTrace, "Linux BLE notify: notifier map lock contended — dropping payload",
               {"step", "linux_notify.lock_contention"}, {"char_uuid", uuid_text(characteristic)}, {"bytes", bytes});
      return;
    case NotifierRegistry::Offer::QueueFull:
      BASE_LOG(warn, kServerCallbacksTrace, "Linux BLE notify: TX queue full — dropping payload",
               {"step", "linux_notify.queue_full"}, {"char_uuid", uuid_text(characteristic)}, {"bytes", bytes});
      return;
    case NotifierRegistry::Offer::NoSubscriber:
      BASE_LOG(debug, kServerCallbacksTrace, "Linux BLE notify: no subscriber — dropping payload",
               {"step", "linux_notify.no_subscriber"}, {"char_uuid", uuid_text(characteristic)}, {"bytes", bytes});
      return;
  }
}

void clear_linux_ble_channels(MeshContext& mesh) { mesh.rx_slots().clear(); }

}  // namespace rns::iface::ble::peer
