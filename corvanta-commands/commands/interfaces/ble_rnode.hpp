#pragma once
// The Bluetooth RNode driver as the interface commands reach it: a start that answers with the
// interface's id and a flag the driver sets once the radio has paired, and a stop. The build's
// default starts the runtime's Bluetooth RNode interface and its stop clears that interface's
// running flag before the deregistration every stop makes; tests put a driver of their own.
//
//   auto started = co_await ble_rnode_driver().start(state, settings);
//   if (started && started->online->load()) ...

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "rns-interface/ble/rnode/interface.hpp"
#include "rns-runtime/config/interface_factory_radio.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

struct BleRNodeStarted {
  uint64_t id = 0;
  // Set by the driver once the radio is paired and configured.
  std::shared_ptr<const std::atomic<bool>> online;
  // The connection attempts that failed; empty when the driver tells none.
  std::shared_ptr<const rns::iface::ble::BleConnectFailures> failures;
};

struct BleRNodeDriver {
  std::function<asio::awaitable<std::expected<BleRNodeStarted, std::string>>(std::shared_ptr<runtime::RuntimeState>,
                                                                              rns::runtime::BleRNodeSettings)>
      start;
  // Ends the interface `id` on the Bluetooth side; empty when the driver has nothing to end.
  std::function<asio::awaitable<void>(std::shared_ptr<runtime::RuntimeState>, uint64_t)> stop;
};

// A copy of the driver in use.
BleRNodeDriver ble_rnode_driver();
// Puts `driver` in place and gives back the one it replaces.
BleRNodeDriver set_ble_rnode_driver(BleRNodeDriver driver);

}  // namespace corvanta::commands
