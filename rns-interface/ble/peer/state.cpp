/*
 * Holds the state that the mesh interface's starts, callbacks and tasks share, and takes it apart
 * on a stop. The groups of state have separate locks, so work on one, such as emitting an event,
 * does not hold up another, such as the link registry. A start fills the slots with a signal, a
 * sender, tasks and an executor; stop_ble_peer_interface empties them in a fixed order, joining
 * tasks before it releases what they may use and reporting the off status before it drops the
 * event sender.
 */
#include "rns-interface/ble/peer/state.hpp"

#include "base/log.hpp"
#include "rns-interface/ble/bluez/bluez_client.hpp"

namespace rns::iface::ble::peer {

namespace {

constexpr const char* kMeshStateTarget = "rns_interface::ble_peer";
constexpr const char* kMeshStateTraceTarget = "ble_trace";

}  // namespace

void seed_ble_peer_address_map(MeshTables& tables, const std::vector<std::string>& addresses, base::MonoInstant now) {
  if (addresses.empty()) return;
  std::lock_guard lock(tables.reconnect_mutex);
  // try_emplace leaves a known address as it is: a record with count 3 keeps its time and its 3
  // rather than going back to (now, 0). Repeats within the list are harmless for the same reason.
  for (const auto& address : addresses)
    if (!address.empty()) tables.reconnect.try_emplace(address, ReconnectRecord{now, 0});
}

// The timer source is kept by pointer and must outlive the context. The registry is made with
// make_shared because its subscribe() calls shared_from_this().
MeshContext::MeshContext(GattServerFactory server_factory, base::TimerSource& timers,
                         BleManagerFactory manager_factory)
    : server_factory_(std::move(server_factory)),
      timers_(&timers),
      manager_factory_(std::move(manager_factory)),
      service_families_(timers),
      link_stability_(timers),
      online_(new_flag(false)),
      notifiers_(std::make_shared<NotifierRegistry>()) {}

MeshContext& MeshContext::process() {
  // A function-local static is built on the first call, and concurrent first calls wait for that
  // one construction.
  static MeshContext context(bluez::system_bus_gatt_server_factory(), base::steady_timers(),
                             bluez::system_bus_client_factory().open_manager);
  return context;
}

base::ShutdownSignal MeshContext::new_stop_signal() {
  std::lock_guard lock(stop_mutex_);
  // A new signal, since the stored one may already have been triggered by an earlier stop; reusing
  // it would tell the new start to end at once.
  stop_signal_ = base::ShutdownSignal();
  return stop_signal_;
}

void MeshContext::trigger_stop_signal() {
  base::ShutdownSignal signal;
  {
    std::lock_guard lock(stop_mutex_);
    signal = stop_signal_;
  }
  // Triggered on a copy after the lock is released, so whatever reacts to it can call
  // new_stop_signal() without blocking on stop_mutex_.
  signal.trigger();
}

void MeshContext::set_online_flag(SharedFlag flag) {
  std::lock_guard lock(online_mutex_);
  online_ = std::move(flag);
}

SharedFlag MeshContext::online_flag() {
  std::lock_guard lock(online_mutex_);
  return online_;
}

void MeshContext::install_event_sender(base::Sender<BlePeerEvent> sender) {
  std::optional<base::Sender<BlePeerEvent>> replaced;  // dropped outside the lock
  std::unique_lock lock(event_mutex_);
  replaced = std::exchange(events_, std::move(sender));
}

// Emitters share the lock and can run side by side, while replacing or clearing the sender needs
// it exclusively. The send does not wait for room: a full channel loses the event with a warning,
// and without a sender it is discarded silently.
void MeshContext::emit_ble_peer_event(BlePeerEvent event) {
  std::shared_lock lock(event_mutex_);
  if (!events_) return;
  auto sent = events_->try_send(std::move(event));
  if (!sent)
    BASE_LOG(warn, kMeshStateTarget, "BLE peer event dispatch dropped — relay channel full or closed",
             {"error", sent.error().is_full() ? "no available capacity" : "channel closed"});
}

void MeshContext::clear_ble_peer_event_sender() {
  std::optional<base::Sender<BlePeerEvent>> taken;
  std::unique_lock lock(event_mutex_);
  taken = std::exchange(events_, std::nullopt);
}

void MeshContext::track_ble_peer_task(base::TaskHandle task) {
  std::lock_guard lock(tasks_mutex_);
  // Finished handles are pruned on each addition, which keeps the list from growing with every
  // task ever started. With three handles held and two finished, adding one leaves two.
  // tracked_tasks() may still count tasks that finished since the last addition.
  std::erase_if(tasks_, [](const base::TaskHandle& t) { return t.is_finished(); });
  tasks_.push_back(std::move(task));
}

std::vector<base::TaskHandle> MeshContext::abort_ble_peer_tasks() {
  std::vector<base::TaskHandle> taken;
  {
    std::lock_guard lock(tasks_mutex_);
    taken.swap(tasks_);
  }
  // This requests the end but does not wait for it; the handles go back to the caller, who has to
  // join them to know the tasks are gone.
  for (const auto& task : taken) task.abort();
  return taken;
}

size_t MeshContext::tracked_tasks() {
  std::lock_guard lock(tasks_mutex_);
  return tasks_.size();
}

void MeshContext::add_connected_peripheral(const std::string& address, BlePeripheralPtr peripheral) {
  std::lock_guard lock(peripherals_mutex_);
  peripherals_[address] = std::move(peripheral);
}

void MeshContext::remove_connected_peripheral(const std::string& address) {
  // Declared before the lock, so if this was the last reference the peripheral is destroyed after
  // the mutex is released.
  BlePeripheralPtr removed;
  std::lock_guard lock(peripherals_mutex_);
  auto it = peripherals_.find(address);
  if (it == peripherals_.end()) return;
  removed = std::move(it->second);
  peripherals_.erase(it);
}

BlePeripheralPtr MeshContext::connected_peripheral(const std::string& address) {
  std::lock_guard lock(peripherals_mutex_);
  auto it = peripherals_.find(address);
  // The returned pointer shares ownership, so it stays valid if the link is removed from the map
  // meanwhile. An unknown address gives null.
  return it == peripherals_.end() ? nullptr : it->second;
}

std::map<std::string, BlePeripheralPtr> MeshContext::take_connected_peripherals() {
  std::lock_guard lock(peripherals_mutex_);
  return std::exchange(peripherals_, {});
}

void MeshContext::store_registration(PeripheralRegistration registration) {
  std::optional<PeripheralRegistration> older;  // withdrawn once the new one is in place
  std::lock_guard lock(registration_mutex_);
  older = std::exchange(registration_, std::move(registration));
}

bool MeshContext::release_registration() {
  std::lock_guard lock(registration_mutex_);
  const bool had = registration_.has_value();
  // Released with the mutex held, so registered() on another thread answers false only after the
  // handles are gone.
  registration_.reset();
  return had;
}

bool MeshContext::registered() {
  std::lock_guard lock(registration_mutex_);
  return registration_.has_value();
}

void MeshContext::set_executor(asio::any_io_executor executor) {
  std::lock_guard lock(executor_mutex_);
  executor_ = std::move(executor);
}

void MeshContext::forget_executor() {
  std::lock_guard lock(executor_mutex_);
  executor_.reset();
}

std::optional<asio::any_io_executor> MeshContext::executor() {
  std::lock_guard lock(executor_mutex_);
  // Empty before a start has set it and again after a stop, which makes on_tx_subscribe return
  // without registering.
  return executor_;
}

asio::awaitable<void> stop_ble_peer_interface(MeshContext& mesh) {
  BASE_LOG(info, kMeshStateTarget, "stop_ble_peer_interface: signalling shutdown + stopping peripheral");
  mesh.set_running(false);
  // Starts and stops each add one, so a generation remembered from before no longer matches: a
  // first start gives 1 and its stop gives 2.
  const uint64_t generation = mesh.advance_generation();
  mesh.trigger_stop_signal();
  // The map is taken out first, so no registry lock is held across the awaits and its pointers
  // keep the peripherals alive meanwhile. Links are closed one after another, so a slow disconnect
  // delays the rest.
  for (auto& [address, peripheral] : mesh.take_connected_peripherals()) {
    auto disconnecting = peripheral->disconnect();
    (void)co_await std::move(disconnecting);  // a failure leaves the next one to go
  }
  // Waited for, so that none is left in a Bluetooth call when its executor goes.
  for (const auto& task : mesh.abort_ble_peer_tasks()) (void)co_await task.join();
  clear_linux_ble_channels(mesh);
  // Withdrawn before the notifiers are cleared, so subscriptions that arrived while the
  // application was still registered are swept up by the clear.
  const bool dropped_handles = mesh.release_registration();
  const size_t cleared_notifiers = mesh.notifiers().clear();
  mesh.forget_executor();
  BASE_LOG(info, kMeshStateTraceTarget, "Linux BLE Peripheral: GATT app + advertising deregistered",
           {"step", "linux_peripheral.stop"}, {"dropped_handles", dropped_handles},
           {"cleared_notifiers", cleared_notifiers});
  BASE_LOG(info, kMeshStateTarget, "stop_ble_peer_interface: peripheral stopped");
  if (SharedFlag online = mesh.online_flag()) online->store(false);
  // Has to come before the sender is cleared, because emit_ble_peer_event does nothing without
  // one.
  mesh.emit_ble_peer_event(peer_event::StatusChanged{.status = 0, .peer_count = 0});
  mesh.clear_ble_peer_event_sender();
  BASE_LOG(info, kMeshStateTarget, "stop_ble_peer_interface: done", {"generation", generation});
}

}  // namespace rns::iface::ble::peer
