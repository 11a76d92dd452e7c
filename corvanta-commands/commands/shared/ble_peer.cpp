/*
 * Switches the Bluetooth Peer interface off, either on request or when a time limit runs out. Both
 * ways take the operation lock and then share one teardown, which saves the setting, clears the
 * shared peer state, tells the interface, and at the end removes the live interface or calls the
 * stop hook directly. The expiry task waits without the lock and takes it only to check and act.
 */
#include "corvanta-commands/commands/shared/ble_peer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "corvanta-commands/commands/ble/peer_settings.hpp"
#include "corvanta-commands/commands/shared/transport_query.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-runtime/runtime_interfaces.hpp"
#include "rns-transport/local_query.hpp"

namespace corvanta::commands {

// Does nothing when no state or no stop hook is there, so callers need not check first.
asio::awaitable<void> stop_ble_peer_interface(std::shared_ptr<runtime::RuntimeState> state) {
  if (!state) co_return;
  std::function<asio::awaitable<void>()> stop;
  {
    std::lock_guard lock(state->ble_peer_stop.mutex);
    // Copied so that the mutex is released before the hook is awaited.
    stop = state->ble_peer_stop.value;
  }
  if (stop) co_await stop();
}

namespace {

// The teardown itself; the caller holds the Bluetooth Peer operation lock.
asio::awaitable<void> disable_ble_peer_holding_lock(std::shared_ptr<runtime::RuntimeState> state) {
  BASE_LOG(info, kSharedLogTarget, "disable_ble_peer_inner: start");
  co_await persist_ble_peer_disabled(state);
  // Sent before the slow part, so listeners see the switch go off without waiting for the
  // interface to be removed.
  state->emitter->emit("ble_peer_status_update", nlohmann::json{{"enabled", false}});
  // Kept: the interface this switch-on started is the one to remove, not the first of its name.
  const uint64_t started_id = state->ble_peer_interface_id.exchange(0);
  // The counter and the list are emptied before the event below reports a `peer_count` of 0.
  state->ble_peer_count.store(0);
  {
    std::lock_guard lock(state->ble_peers.mutex);
    state->ble_peers.value.clear();
  }
  state->emitter->emit("ble_peer_status_changed", nlohmann::json{{"peer_count", 0}, {"state", "off"}});

  // Taken from the runtime under a shared lock and used afterwards without it, since the lock must
  // not be held across the awaits that follow.
  std::optional<rns::runtime::RegistrationContext> registration;
  {
    std::shared_lock lock(state->rns.mutex);
    if (state->rns.value)
      registration = rns::runtime::RegistrationContext{state->rns.value->inbox, state->rns.value->interface_tables,
                                                       state->clock};
  }
  if (!registration) {
    BASE_LOG(info, kSharedLogTarget, "disable_ble_peer_inner: no RNS runtime, clearing BLE state");
    co_await stop_ble_peer_interface(state);
  } else {
    auto asked = rns::transport::query_local_transport(registration->inbox, rns::transport::request::GetInterfaceStats{},
                                                       state->clock, state->timers);
    auto answer = co_await std::move(asked);
    const auto* stats = answer ? std::get_if<rns::transport::response::InterfaceStats>(&*answer) : nullptr;
    // No answer, or one of another kind, means the interface cannot be looked up, so the stop hook
    // is called without removing a registration.
    if (!stats) {
      BASE_LOG(warn, kSharedLogTarget,
               "disable_ble_peer_inner: failed to query interface stats, forcing stop_ble_peer_interface");
      co_await stop_ble_peer_interface(state);
    } else {
      BASE_LOG(info, kSharedLogTarget, "disable_ble_peer_inner: searching for Bluetooth Peer interface",
               {"iface_count", stats->rows.size()});
      std::optional<uint64_t> id;
      for (const auto& row : stats->rows) {
        // With a known id the name plays no part: for id 7 and rows 3 and 7, row 3 is passed over
        // even if its name fits. An id of 0 means none was recorded, and then the first fitting
        // name is taken.
        if (started_id != 0 ? row.id == started_id : rns::runtime::is_ble_peer_interface_name(row.name)) {
          id = row.id;
          break;
        }
      }
      if (!id) {
        BASE_LOG(info, kSharedLogTarget, "disable_ble_peer_inner: no live interface, forcing stop_ble_peer_interface");
        co_await stop_ble_peer_interface(state);
      } else {
        BASE_LOG(info, kSharedLogTarget, "disable_ble_peer_inner: tearing down Bluetooth Peer interface", {"id", *id});
        std::function<asio::awaitable<void>()> stop;
        {
          std::lock_guard lock(state->ble_peer_stop.mutex);
          stop = state->ble_peer_stop.value;
        }
        // The stop hook is handed over and not called here, unlike in the branches that found no
        // interface.
        auto removing = rns::runtime::remove_ble_peer_interface(*registration, *id, std::move(stop));
        co_await std::move(removing);
      }
    }
  }
  BASE_LOG(info, kSharedLogTarget, "disable_ble_peer_inner: done");
}

}  // namespace

asio::awaitable<void> disable_ble_peer_inner(std::shared_ptr<runtime::RuntimeState> state) {
  auto held = co_await state->ble_peer_operation_lock.lock();
  co_await disable_ble_peer_holding_lock(std::move(state));
}

void schedule_ble_peer_expiry(const std::shared_ptr<runtime::RuntimeState>& state, uint64_t duration_seconds,
                              uint64_t expires_at) {
  // Zero in either value means that there is no time limit, so no task is spawned.
  if (duration_seconds == 0 || expires_at == 0) return;
  // Detached and never cancelled from here; an outdated timer wakes up, fails its check and ends.
  base::spawn(state->executor, ble_peer_expiry_task(state, duration_seconds, expires_at), "ble peer expiry");
}

asio::awaitable<void> ble_peer_expiry_task(std::shared_ptr<runtime::RuntimeState> state, uint64_t duration_seconds,
                                           uint64_t expires_at) {
  // Any longer is forever, and keeps the deadline inside the clock's range.
  constexpr uint64_t kLongestWait = uint64_t{1} << 32;
  // The cap is 2^32 seconds, about 136 years; a shorter duration is used as it is.
  co_await state->timers.sleep_for(std::chrono::seconds(std::min(duration_seconds, kLongestWait)));
  // Checked under the lock: a restart restores the request with a timer of its own for the same
  // end, and only the first of the two may tear down.
  auto held = co_await state->ble_peer_operation_lock.lock();
  auto check = [db = state->db, expires_at] { return ble_peer_expiry_matches(*db, expires_at); };
  auto matches = co_await db::run_db_task(state->blocking, std::move(check));
  // A check that could not run counts as no match, so the interface stays on.
  if (!matches || !*matches) co_return;
  // `held` is still alive here, so this must be the variant that does not take the lock;
  // `disable_ble_peer_inner` would wait for the lock this task itself holds.
  co_await disable_ble_peer_holding_lock(state);
}

}  // namespace corvanta::commands
