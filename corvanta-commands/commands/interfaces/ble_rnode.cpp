/*
 * Keeps one Bluetooth RNode driver for the whole process in a slot behind a mutex, filled at first
 * with a pair of functions that work on the runtime's own Bluetooth context. Callers get a copy of
 * the driver and run it outside the lock, so replacing it does not affect a start already under
 * way.
 */
#include "corvanta-commands/commands/interfaces/ble_rnode.hpp"

#include <mutex>
#include <utility>

#include "corvanta-commands/commands/ble/contexts.hpp"
#include "corvanta-commands/commands/interfaces/pipeline.hpp"
#include "rns-interface/ble/rnode/interface.hpp"
#include "rns-runtime/runtime_interfaces.hpp"

namespace corvanta::commands {
namespace {

// Gives kNotRunningStep when the runtime has no interface context, otherwise the spawn's own error
// or its id and shared flags. The frame holds `state`, which keeps the runtime state alive through
// the await.
asio::awaitable<std::expected<BleRNodeStarted, std::string>> start_with_runtime(
    std::shared_ptr<runtime::RuntimeState> state, rns::runtime::BleRNodeSettings settings) {
  auto context = runtime_interface_context(*state);
  if (!context) co_return std::unexpected(std::string(kNotRunningStep));
  auto spawning =
      rns::runtime::spawn_runtime_ble_rnode_interface(std::move(*context), std::move(settings), bluetooth_context(*state));
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(spawned.error());
  co_return BleRNodeStarted{.id = spawned->id, .online = spawned->online, .failures = spawned->failures};
}

// The stop the interface commands make before they deregister the interface.
asio::awaitable<void> stop_with_runtime(std::shared_ptr<runtime::RuntimeState> state, uint64_t id) {
  (void)rns::iface::ble::stop_ble_rnode_interface(id, bluetooth_context(*state));
  co_return;
}

struct DriverSlot {
  std::mutex mutex;
  BleRNodeDriver driver{.start = start_with_runtime, .stop = stop_with_runtime};  // guarded by mutex
};

DriverSlot& driver_slot() {
  static DriverSlot instance;
  return instance;
}

}  // namespace

BleRNodeDriver ble_rnode_driver() {
  // The returned copy is made before the lock is released, so it cannot mix the start of one
  // driver with the stop of another.
  std::lock_guard lock(driver_slot().mutex);
  return driver_slot().driver;
}

BleRNodeDriver set_ble_rnode_driver(BleRNodeDriver driver) {
  std::lock_guard lock(driver_slot().mutex);
  return std::exchange(driver_slot().driver, std::move(driver));
}

}  // namespace corvanta::commands
