/*
 * Brings up the application core: it fills in missing services, opens the database, builds the
 * runtime state and then starts the background tasks. start_core does everything that can fail
 * with an error first, and completes the state before it spawns anything, so no task sees a
 * half-configured state. The relays are spawned ahead of runtime_start_task, which runs the
 * messenger start and then the Bluetooth mesh restore. One DesktopEmitter serves as both the
 * state's emitter and its notifier.
 */
#include "corvanta-commands/lib.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "base/file.hpp"
#include "corvanta-commands/commands/ble/relays.hpp"
#include "corvanta-commands/commands/ble/restore.hpp"
#include "corvanta-commands/commands/interfaces/auto_events.hpp"
#include "corvanta-db/schema/core_database.hpp"
#include "corvanta-runtime/start/runtime.hpp"
#include "corvanta-runtime/vault/hardware_identity.hpp"
#include "corvanta-runtime/vault/identity_vault.hpp"
#include "corvanta-runtime/voice/audio/alsa_device.hpp"
#include "corvanta-runtime/voice/audio/native_audio.hpp"
#include "corvanta-runtime/voice/service.hpp"
#include "kibu/apps/chess/chess.hpp"
#include "kibu/apps/tictactoe/tictactoe.hpp"
#include "kibu/router/router.hpp"

namespace corvanta::commands {

namespace {

// A relay that runs until `stop` fires.
StateTask until(asio::awaitable<void> (*relay)(std::shared_ptr<runtime::RuntimeState>, base::ShutdownSignal),
                base::ShutdownSignal stop) {
  // The stop signal is captured by value, so the task can be called after `until` and its caller
  // have returned.
  return [relay, stop](std::shared_ptr<runtime::RuntimeState> state) { return relay(std::move(state), stop); };
}

// Fills only the members left empty, so a caller can replace one service and keep the defaults for
// the rest. The Bluetooth and mesh pointers are passed on as they are, null included.
CoreServices with_defaults(CoreServices services, const base::ShutdownSignal& stop) {
  if (!services.game_apps) {
    services.game_apps = [] {
      return std::vector<std::shared_ptr<kibu::GameApp>>{std::make_shared<kibu::tictactoe::TicTacToe>(),
                                                         std::make_shared<kibu::chess::Chess>()};
    };
  }
  if (!services.relay_ble_diag) services.relay_ble_diag = until(relay_ble_diag, stop);
  if (!services.relay_ble_rnode_passkey_prompt)
    services.relay_ble_rnode_passkey_prompt = until(relay_ble_rnode_passkey_prompt, stop);
  if (!services.relay_ble_rnode_pairing_finished)
    services.relay_ble_rnode_pairing_finished = until(relay_ble_rnode_pairing_finished, stop);
  if (!services.relay_auto_interface_events)
    services.relay_auto_interface_events = [stop](std::shared_ptr<runtime::RuntimeState> state) {
      return relay_auto_interface_events_until(std::move(state), stop);
    };
  if (!services.restore_ble_peer_interface) services.restore_ble_peer_interface = restore_ble_peer_interface;
  if (!services.start_runtime) services.start_runtime = runtime::start_runtime;
  if (!services.audio_host) services.audio_host = std::make_shared<runtime::audio::AlsaHost>();
  return services;
}

}  // namespace

// Needs a state whose game_router is already set, which is why start_core calls it only after
// create_runtime_state.
void register_app(runtime::RuntimeState& state, std::shared_ptr<kibu::GameApp> app) {
  state.game_router->register_app(std::move(app));
}

std::expected<std::shared_ptr<runtime::RuntimeState>, std::string> start_core(base::Runtime& runtime,
                                                                              CoreOptions options) {
  CoreServices services = with_defaults(std::move(options.services), runtime.shutdown_signal());
  // The folder holds keys and the database: owner-only when made here. A failure shows up in
  // the database step when it matters.
  (void)base::create_private_directories(options.data_dir / ".corvanta");

  auto pool = db::open_core_database(runtime, options.data_dir);
  if (!pool) return std::unexpected(pool.error());

  auto desktop = std::make_shared<DesktopEmitter>(options.sink, options.notifications);
  runtime::RuntimeStateOptions state_options;
  state_options.data_dir = options.data_dir;
  state_options.db = std::move(*pool);
  state_options.emitter = desktop;
  state_options.notifier = desktop;
  state_options.executor = runtime.executor();
  // A plain pointer into the runtime, so the runtime has to outlive every use the state makes of
  // it.
  state_options.blocking = &runtime.blocking_pool();
  // Reads the settings here and sets "checking" before any task below can see the state.
  auto state = runtime::create_runtime_state(std::move(state_options));
  for (auto& app : services.game_apps()) register_app(*state, std::move(app));
  // The audio side is built from the state's own executor, emitter and clock, so this cannot move
  // above the creation of the state.
  runtime::voice::set_voice_service_settings(
      *state, {.telephony = {},
               .audio = std::make_shared<runtime::audio::NativeAudio>(services.audio_host, state->executor,
                                                                      state->emitter, state->clock)});
  {
    // The hooks are filled before runtime_start_task is spawned below, so the start finds the
    // unlockers and the restore function in place. The block ends the lock before the next one is
    // taken.
    std::lock_guard lock(state->start_hooks.mutex);
    state->start_hooks.value.unlockers.vault = &runtime::file_identity_vault();
    state->start_hooks.value.unlockers.hardware = &runtime::piv_hardware_identity_opener();
    state->start_hooks.value.restore_ble_peer_interface = services.restore_ble_peer_interface;
  }
  {
    std::lock_guard lock(state->bluetooth.mutex);
    state->bluetooth.value = services.bluetooth;
  }
  {
    std::lock_guard lock(state->mesh.mutex);
    state->mesh.value = services.mesh;
  }

  runtime.spawn(services.relay_ble_diag(state), "relay_ble_diag");
  runtime.spawn(services.relay_ble_rnode_passkey_prompt(state), "relay_ble_rnode_passkey_prompt");
  runtime.spawn(services.relay_ble_rnode_pairing_finished(state), "relay_ble_rnode_pairing_finished");
  runtime.spawn(services.relay_auto_interface_events(state), "relay_auto_interface_events");
  // Spawned last because it takes `services` by move, and the relay calls above still need its
  // functions.
  runtime.spawn(runtime_start_task(options.data_dir, state, std::move(services)), "runtime_start_task");
  return state;
}

// The parameters are values, not references: the coroutine goes on after start_core has returned,
// and its frame keeps the state and the service functions alive until the restore is done.
asio::awaitable<void> runtime_start_task(std::filesystem::path data_dir, std::shared_ptr<runtime::RuntimeState> state,
                                         CoreServices services) {
  // A setup restart meanwhile finds this start in flight and starts none of its own.
  state->start_in_flight.store(true, std::memory_order_relaxed);
  co_await services.start_runtime(std::move(data_dir), state);
  // Cleared before the mesh restore, so the flag covers only the runtime start and not the time
  // the restore takes.
  state->start_in_flight.store(false, std::memory_order_relaxed);
  co_await services.restore_ble_peer_interface(state);
}

}  // namespace corvanta::commands
