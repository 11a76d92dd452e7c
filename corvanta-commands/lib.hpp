#pragma once
// The core start: the database opened and at the current schema, the start-up settings read,
// the runtime state with the desktop emitter, the game applications registered, the event
// relays running and the messenger runtime starting in the background.
//
//   auto state = start_core(runtime, {.sink = bridge, .notifications = service, .data_dir = dir});
//   if (!state) die("Failed to start Corvanta core: " + state.error());
//
// The identity, the Reticulum instance and the LXMF layer come up later, in
// runtime_start_task, while the window shows the start-up progress.

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "corvanta-commands/emitter.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/voice/audio/device.hpp"
#include "kibu/router/app.hpp"

namespace rns::iface::ble {
class BluetoothContext;
namespace peer {
class MeshContext;
}
}  // namespace rns::iface::ble

namespace corvanta::commands {

using StateTask = std::function<asio::awaitable<void>(std::shared_ptr<runtime::RuntimeState>)>;

// What the core start takes from subsystems that come later, each with its default.
struct CoreServices {
  // The game applications, created new, in the order they are registered: tic-tac-toe ("ttt")
  // then chess ("chess").
  std::function<std::vector<std::shared_ptr<kibu::GameApp>>()> game_apps;
  // The event relays, started in this order; each ends when its source closes or the runtime
  // shuts down. The Bluetooth relays of the state's Bluetooth side when empty.
  StateTask relay_ble_diag;
  StateTask relay_ble_rnode_passkey_prompt;
  StateTask relay_ble_rnode_pairing_finished;
  StateTask relay_auto_interface_events;
  // The Bluetooth mesh restore after the runtime start; restore_ble_peer_interface when empty.
  StateTask restore_ble_peer_interface;
  // The Bluetooth side the state drives; the program's own, on the system bus, when null.
  // Both outlive the state.
  rns::iface::ble::BluetoothContext* bluetooth = nullptr;
  rns::iface::ble::peer::MeshContext* mesh = nullptr;
  // The runtime start itself; runtime::start_runtime when empty.
  std::function<asio::awaitable<void>(std::filesystem::path, std::shared_ptr<runtime::RuntimeState>)> start_runtime;
  // The sound devices of calls; ALSA's "default" when empty.
  std::shared_ptr<runtime::audio::AudioHost> audio_host;
};

struct CoreOptions {
  std::shared_ptr<WebViewSink> sink;
  std::shared_ptr<NotificationService> notifications;
  std::filesystem::path data_dir;
  CoreServices services;
};

// Enters `app` in the state's game router under its app id.
void register_app(runtime::RuntimeState& state, std::shared_ptr<kibu::GameApp> app);

// Runs on the calling thread, which waits for the database steps on the blocking pool: call it
// off the runtime's workers. Fails with the database step's error before anything is created.
std::expected<std::shared_ptr<runtime::RuntimeState>, std::string> start_core(base::Runtime& runtime,
                                                                              CoreOptions options);

// The background start, once per application start: the runtime start, whatever its outcome,
// then the Bluetooth mesh restore.
asio::awaitable<void> runtime_start_task(std::filesystem::path data_dir, std::shared_ptr<runtime::RuntimeState> state,
                                         CoreServices services);

}  // namespace corvanta::commands
