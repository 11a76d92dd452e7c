#include "corvanta-commands/commands/ble/restore.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/log.hpp"
#include "corvanta-commands/commands/ble/peer_settings.hpp"
#include "corvanta-commands/commands/ble/peer_start.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {

asio::awaitable<void> restore_ble_peer_interface(std::shared_ptr<runtime::RuntimeState> state) {
  auto read = [db = state->db] { return read_ble_peer_request(*db); };
  auto request = co_await db::run_db_task(state->blocking, std::move(read));
  if (!request || !request->enabled) co_return;
  const uint64_t now = wall_seconds(*state);
  const uint64_t expires_at = request->expires_at;
  if (expires_at != 0 && expires_at <= now) {
    BASE_LOG(info, kBleLogTarget, "Bluetooth Peer saved enable request expired before startup restore");
    spawn_persist_ble_peer_disabled(state);
    state->emitter->emit("ble_peer_status_update", nlohmann::json{{"enabled", false}});
    co_return;
  }
  const uint64_t remaining = expires_at == 0 ? 0 : expires_at - now;
  bool running = false;
  {
    std::shared_lock lock(state->rns.mutex);
    running = state->rns.value.has_value();
  }
  if (!running) {
    BASE_LOG(debug, kBleLogTarget, "Bluetooth Peer restore deferred; RNS is not initialized");
    co_return;
  }
  BASE_LOG(info, kBleLogTarget, "restoring persisted Bluetooth Peer interface request", {"duration_secs", remaining},
           {"expires_at", expires_at});
  spawn_ble_peer_start(state, remaining, expires_at);
}

}  // namespace corvanta::commands
