#pragma once
// The Bluetooth mesh interface's shared state, in one object per program: the running flag and
// generation, the event channel to the user-interface relay, the task registry, the registries
// the stop empties, and the peripheral role's slots. The program uses MeshContext::process();
// a test makes its own on its own bus and clock. Also the per-start tables that the tasks of
// one start share.

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/shutdown.hpp"
#include "base/sync/task.hpp"
#include "base/timers.hpp"
#include "rns-interface/ble/peer/gatt_server.hpp"
#include "rns-interface/ble/peer/outbound.hpp"
#include "rns-interface/ble/peer/packet_sources.hpp"
#include "rns-interface/ble/peer/scan.hpp"
#include "rns-interface/ble/peer/server_callbacks.hpp"
#include "rns-interface/ble/rnode/client.hpp"
#include "rns-interface/interface.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rns::iface::ble::peer {

inline constexpr size_t kBlePeerEventCapacity = 256;

namespace peer_event {
struct Discovered {
  std::string address;
  int16_t rssi = 0;
  uint8_t protocol = 0;  // 0: service family A, 1: family B
};
struct Connected {
  std::string address;
  std::string identity;
  uint8_t protocol = 0;
};
struct Disconnected {
  std::string address;
  std::string reason;
};
struct AnnounceWanted {
  std::string address;
};
struct IdentityResolved {
  std::string address;
  std::string identity;  // announced destination hash, 32 lower-case hexadecimal characters
  // Whether the peer proved on the link that it holds the identity. An announce proves nothing
  // of who passed it on (its hop count is outside the signature: a neighbour can hand on a far
  // node's announce as its own), so a name learned from one is unconfirmed.
  bool confirmed = false;
};
struct Rssi {
  std::string address;
  int16_t rssi = 0;
};
struct PeripheralUnavailable {
  std::string reason;
};
struct StatusChanged {
  uint8_t status = 0;  // 0 off, 1 starting, 2 on, 3 permission needed, 4 Bluetooth off, 5 unavailable
  uint64_t peer_count = 0;
};
}  // namespace peer_event

using BlePeerEvent =
    std::variant<peer_event::Discovered, peer_event::Connected, peer_event::Disconnected, peer_event::AnnounceWanted,
                 peer_event::IdentityResolved, peer_event::Rssi, peer_event::PeripheralUnavailable,
                 peer_event::StatusChanged>;

// ---- per-start tables ----

struct ReconnectRecord {
  base::MonoInstant time{};
  uint32_t count = 0;
};

struct MeshTables {
  explicit MeshTables(base::TimerSource& timers) : sources(timers) {}
  std::mutex reconnect_mutex;
  std::map<std::string, ReconnectRecord> reconnect;  // guarded by reconnect_mutex
  BlePacketSources sources;
  std::shared_mutex identities_mutex;
  std::map<std::string, std::string> identities;  // guarded by identities_mutex
  BleWriterRegistry writers;
};
using MeshTablesPtr = std::shared_ptr<MeshTables>;

// Enters each new non-empty address with (now, 0).
void seed_ble_peer_address_map(MeshTables& tables, const std::vector<std::string>& addresses, base::MonoInstant now);

// ---- process-wide state ----

// The peripheral role's registration: the GATT application and the advertisement.
struct PeripheralRegistration {
  BleRegistrationPtr application;
  BleRegistrationPtr advertisement;
};

// A new connection to the daemon for the central role.
using BleManagerFactory = std::function<asio::awaitable<ClientResult<BleManagerPtr>>()>;

class MeshContext {
 public:
  // Without `manager_factory` the central role finds no adapter.
  MeshContext(GattServerFactory server_factory, base::TimerSource& timers, BleManagerFactory manager_factory = {});
  MeshContext(const MeshContext&) = delete;
  MeshContext& operator=(const MeshContext&) = delete;

  // The program's own, over the system bus.
  static MeshContext& process();

  base::TimerSource& timers() const { return *timers_; }
  const GattServerFactory& server_factory() const { return server_factory_; }
  const BleManagerFactory& manager_factory() const { return manager_factory_; }
  BleServiceFamilyCache& service_families() { return service_families_; }
  LinkStabilityTable& link_stability() { return link_stability_; }

  // ---- flags ----
  bool running() const { return running_.load(); }
  void set_running(bool value) { running_.store(value); }
  uint64_t generation() const { return generation_.load(); }
  // Every start and every stop advance it; the new value.
  uint64_t advance_generation() { return generation_.fetch_add(1) + 1; }
  // A fresh stop notification for a start; the stop triggers it.
  base::ShutdownSignal new_stop_signal();
  void trigger_stop_signal();
  // The online flag of the interface's registration with the transport.
  void set_online_flag(SharedFlag flag);
  SharedFlag online_flag();

  // ---- events ----
  // Replaces (and drops) the sender of an earlier start.
  void install_event_sender(base::Sender<BlePeerEvent> sender);
  void emit_ble_peer_event(BlePeerEvent event);
  void clear_ble_peer_event_sender();

  // ---- task registry ----
  void track_ble_peer_task(base::TaskHandle task);
  // Aborts the tracked tasks; their handles, to wait for their ends.
  std::vector<base::TaskHandle> abort_ble_peer_tasks();
  size_t tracked_tasks();

  // ---- connected-peripheral registry (the central role's links) ----
  void add_connected_peripheral(const std::string& address, BlePeripheralPtr peripheral);
  void remove_connected_peripheral(const std::string& address);
  BlePeripheralPtr connected_peripheral(const std::string& address);
  std::map<std::string, BlePeripheralPtr> take_connected_peripherals();

  // ---- peripheral role ----
  // Stores a new registration, releasing the one still there once the new one is in.
  void store_registration(PeripheralRegistration registration);
  // Releases the registration; true when there was one.
  bool release_registration();
  bool registered();
  // Where the peripheral role's tasks run; set by its start, forgotten by the stop (the
  // program's own context outlives the runtime's executor).
  void set_executor(asio::any_io_executor executor);
  void forget_executor();
  std::optional<asio::any_io_executor> executor();

  RxChannelSlots& rx_slots() { return rx_slots_; }
  NotifierRegistry& notifiers() { return *notifiers_; }

 private:
  GattServerFactory server_factory_;
  base::TimerSource* timers_;
  BleManagerFactory manager_factory_;
  BleServiceFamilyCache service_families_;
  LinkStabilityTable link_stability_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> generation_{0};

  std::mutex online_mutex_;
  SharedFlag online_;  // guarded by online_mutex_
  std::mutex stop_mutex_;
  base::ShutdownSignal stop_signal_;  // guarded by stop_mutex_

  std::shared_mutex event_mutex_;
  std::optional<base::Sender<BlePeerEvent>> events_;  // guarded by event_mutex_

  std::mutex tasks_mutex_;
  std::vector<base::TaskHandle> tasks_;  // guarded by tasks_mutex_

  std::mutex peripherals_mutex_;
  std::map<std::string, BlePeripheralPtr> peripherals_;  // guarded by peripherals_mutex_

  std::mutex registration_mutex_;
  std::optional<PeripheralRegistration> registration_;  // guarded by registration_mutex_
  std::mutex executor_mutex_;
  std::optional<asio::any_io_executor> executor_;  // guarded by executor_mutex_

  RxChannelSlots rx_slots_;
  std::shared_ptr<NotifierRegistry> notifiers_;
};

// Stops the whole interface: tasks signalled and aborted, central links disconnected, the
// peripheral withdrawn, subscribers released, "off" reported and the event channel closed. It
// leaves the interface registered with the transport.
asio::awaitable<void> stop_ble_peer_interface(MeshContext& mesh);

}  // namespace rns::iface::ble::peer
