#include "corvanta-runtime/shutdown.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/crypto_state.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/voice/service.hpp"
#include "lxmf-core/delivery/link_delivery_poll.hpp"
#include "rns-identity/identity.hpp"
#include "rns-runtime/runtime_interfaces.hpp"
#include "rns-transport/local_query.hpp"

namespace corvanta::runtime {
namespace {

void emit_status(RuntimeState& state, const char* status) {
  state.emitter->emit("system_status", nlohmann::json{{"status", status}});
}

// The live interfaces, or nothing when the transport gave no list within the limit.
asio::awaitable<std::optional<std::vector<rns::transport::InterfaceStatRpcEntry>>> live_interfaces(
    std::shared_ptr<RuntimeState> state, rns::transport::TransportInbox inbox) {
  using namespace asio::experimental::awaitable_operators;
  auto query = rns::transport::query_local_transport(std::move(inbox), rns::transport::request::GetInterfaceStats{},
                                                     state->clock, state->timers);
  auto limit = state->timers.sleep_for(kInterfaceListLimit);
  auto first = std::move(query) || std::move(limit);
  auto answer = co_await std::move(first);
  if (answer.index() != 0) co_return std::nullopt;
  auto& response = std::get<0>(answer);
  if (!response) co_return std::nullopt;
  auto* stats = std::get_if<rns::transport::response::InterfaceStats>(&*response);
  if (!stats) co_return std::nullopt;
  co_return std::move(stats->rows);
}

// Waits for `task` to end, at most `limit`.
asio::awaitable<void> joined_within(std::shared_ptr<RuntimeState> state, base::TaskHandle task,
                                    base::MonoDuration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto joined = task.join();
  auto expiry = state->timers.sleep_for(limit);
  auto first = std::move(joined) || std::move(expiry);
  (void)co_await std::move(first);
}

// The Bluetooth mesh interface's stop, set when it started.
rns::runtime::BlePeerStop ble_peer_stop(RuntimeState& state) {
  std::lock_guard lock(state.ble_peer_stop.mutex);
  return state.ble_peer_stop.value;
}

asio::awaitable<void> stop_instance(std::shared_ptr<RuntimeState> state, rns::runtime::ReticulumInstance instance) {
  auto rows = co_await live_interfaces(state, instance.inbox);
  if (rows) {
    const rns::runtime::RegistrationContext registration{instance.inbox, instance.interface_tables, state->clock};
    for (const auto& row : *rows) {
      if (rns::runtime::is_ble_peer_interface_name(row.name))
        co_await rns::runtime::remove_ble_peer_interface(registration, row.id, ble_peer_stop(*state));
      else
        co_await rns::runtime::deregister_interface(registration, row.id);
    }
  } else {
    BASE_LOG(warn, kRuntimeLogTarget, "RNS shutdown could not enumerate live interfaces before actor stop");
  }
  // Waits for the transport's final save, so a next start never races the old actor's files.
  co_await rns::runtime::stop_reticulum_instance(instance);
}

}  // namespace

asio::awaitable<void> shutdown_runtime(std::shared_ptr<RuntimeState> state) {
  emit_status(*state, "stopping");
  co_await stop_run(state);
  co_await state->timers.sleep_for(kShutdownSettleTime);
  set_system_status(*state, "stopped");
  emit_status(*state, "stopped");
}

asio::awaitable<void> stop_run(std::shared_ptr<RuntimeState> state) {
  state->shutdown_count.fetch_add(1, std::memory_order_relaxed);
  state->run_active.store(false, std::memory_order_relaxed);
  co_await voice::stop_voice_service(state);
  {
    std::shared_lock lock(state->shutdown.mutex);
    state->shutdown.value.trigger();
  }
  std::optional<rns::identity::Identity> hardware_identity;
  base::TaskHandle delivery_links;
  {
    std::lock_guard lock(state->lxmf.mutex);
    // While the transport still runs: every peer hears that its link to us is gone, and opens a
    // new one for its next message instead of sending into this one after we start again.
    if (state->lxmf.value && state->lxmf.value->link_delivery) {
      lxmf::close_delivery_links(*state->lxmf.value->link_delivery);
    }
    if (state->lxmf.value) delivery_links = std::exchange(state->lxmf.value->delivery_link_task, {});
    if (state->lxmf.value && state->lxmf.value->is_hardware_identity)
      hardware_identity = rns::identity::clone_identity(state->lxmf.value->identity);
  }
  // The delivery link manager closes the links peers opened to us as it ends.
  co_await joined_within(state, std::move(delivery_links), kInterfaceListLimit);
  std::optional<rns::runtime::ReticulumInstance> instance;
  {
    std::unique_lock lock(state->rns.mutex);
    instance = std::exchange(state->rns.value, std::nullopt);
  }
  if (instance) co_await stop_instance(state, std::move(*instance));

  std::optional<LxmfManager> manager;
  {
    std::lock_guard lock(state->lxmf.mutex);
    manager = std::exchange(state->lxmf.value, std::nullopt);
  }
  if (manager) {
    // Out of the slot nobody else reaches it, so the file writes run on the blocking pool.
    auto owned = std::make_shared<std::optional<LxmfManager>>(std::move(manager));
    auto work = [owned] {
      save_crypto_state(**owned);
      owned->reset();
    };
    auto saved = co_await base::run_blocking(state->blocking, std::move(work));
    if (!saved) BASE_LOG(warn, kRuntimeLogTarget, "failed to save LXMF crypto state", {"error", saved.error()});
  }
  if (hardware_identity && hardware_identity->external_signer()) {
    auto signer = hardware_identity->external_signer();
    auto work = [signer] { signer->release(); };
    (void)co_await base::run_blocking(state->blocking, std::move(work));
  }
  hardware_identity.reset();
  clear_identity_runtime_state(*state);
}

asio::awaitable<void> hardware_auto_lock_task(uint64_t timeout_seconds, uint64_t run_count,
                                              std::shared_ptr<RuntimeState> state) {
  // Any longer is forever for a session, and keeps the deadline inside the clock's range.
  constexpr uint64_t kLongestTimeout = uint64_t{1} << 32;
  auto wait = sleep_within_run(state, std::chrono::seconds(std::min(timeout_seconds, kLongestTimeout)));
  const bool passed = co_await std::move(wait);
  if (!passed) co_return;
  auto held = co_await state->identity_lifecycle_lock.lock();
  if (state->shutdown_count.load(std::memory_order_relaxed) != run_count) co_return;
  std::optional<std::string> hash;
  {
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value && state->lxmf.value->is_hardware_identity) hash = state->lxmf.value->identity_hash_hex;
  }
  if (!hash) co_return;
  BASE_LOG(info, kRuntimeLogTarget, "hardware session auto-lock timeout — locking", {"hash", *hash});
  co_await shutdown_runtime(state);
  set_locked_identity_hash(*state, *hash);
  set_system_status(*state, "hw_locked");
  state->emitter->emit("hardware_locked", nlohmann::json{{"hash", *hash}, {"reason", "timeout"}});
}

}  // namespace corvanta::runtime
