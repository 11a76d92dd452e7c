#include "corvanta-commands/commands/ble/peer_start.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "base/log.hpp"
#include "base/sync/oneshot.hpp"
#include "base/sync/task.hpp"
#include "corvanta-commands/commands/ble/contexts.hpp"
#include "corvanta-commands/commands/ble/peer_settings.hpp"
#include "corvanta-commands/commands/ble/relays.hpp"
#include "corvanta-commands/commands/interfaces/pipeline.hpp"
#include "corvanta-commands/commands/network/views.hpp"
#include "corvanta-commands/commands/shared/ble_peer.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

using StatePtr = std::shared_ptr<runtime::RuntimeState>;
using rns::iface::ble::peer::BlePeerEvent;

constexpr std::string_view kEnableOperation = "enable_ble_peer";
constexpr std::string_view kFailedStep = "Bluetooth Peer failed to start";
constexpr std::string_view kNoIdentityText =
    "No active identity is configured. Create or select one in Settings \u2192 Identity, then try again.";

asio::awaitable<BlePeerSpawnResult> spawn_mesh_with_runtime(StatePtr state, BlePeerSpawnRequest request) {
  auto context = runtime_interface_context(*state);
  if (!context) co_return std::unexpected(std::string("RNS is not initialized yet"));
  auto spawning = rns::runtime::spawn_runtime_ble_peer_interface(std::move(*context), mesh_context(*state),
                                                                 {.name = std::string(kBlePeerInterfaceName),
                                                                  .seed_addresses = std::move(request.seed_addresses),
                                                                  .events = std::move(request.events)});
  co_return co_await std::move(spawning);
}

asio::awaitable<void> stop_mesh_with_runtime(StatePtr state) {
  auto stopping = rns::iface::ble::peer::stop_ble_peer_interface(mesh_context(*state));
  co_await std::move(stopping);
}

struct BlePeerDriverSlot {
  std::mutex mutex;
  BlePeerDriver driver{.spawn = spawn_mesh_with_runtime, .stop = stop_mesh_with_runtime};  // guarded by mutex
};

BlePeerDriverSlot& ble_peer_driver_slot() {
  static BlePeerDriverSlot instance;
  return instance;
}

bool ble_instance_running(runtime::RuntimeState& state) {
  std::shared_lock lock(state.rns.mutex);
  return state.rns.value.has_value();
}

void report_enable(runtime::RuntimeState& state, std::string_view step, std::optional<std::string_view> error) {
  emit_node_operation_status(state, kEnableOperation, step, true, error);
}

void emit_ble_peer_enabled(runtime::RuntimeState& state, bool enabled) {
  state.emitter->emit("ble_peer_status_update", nlohmann::json{{"enabled", enabled}});
}

// The identity bytes and the seeds, read on the blocking pool.
struct ResolvedStart {
  std::optional<base::Hash16> identity;
  std::vector<std::string> seeds;
};

asio::awaitable<std::optional<ResolvedStart>> resolve_identity_and_seeds(StatePtr state) {
  auto hashes = co_await runtime::active_identity_hashes_async(state);
  const std::string text = hashes ? hashes->identity_hash : std::string();
  auto work = [db = state->db, text] {
    ResolvedStart resolved;
    resolved.seeds = collect_ble_peer_seeds(*db);
    auto bytes = runtime::parse_hash_hex16(text);
    if (bytes && std::any_of(bytes->begin(), bytes->end(), [](uint8_t b) { return b != 0; })) resolved.identity = bytes;
    BASE_LOG(info, kBleLogTarget, "Bluetooth Peer enable: resolved active identity", {"hash_hex_len", text.size()},
             {"decoded_len", text.size() % 2 == 0 && base::from_hex(text) ? text.size() / 2 : 0},
             {"seed_address_count", resolved.seeds.size()});
    return resolved;
  };
  auto resolved = co_await db::run_db_task(state->blocking, std::move(work));
  if (!resolved) co_return std::nullopt;
  co_return std::move(*resolved);
}

// The id of a live mesh interface, by name; none when the transport gives no answer.
asio::awaitable<std::optional<uint64_t>> live_ble_peer_id(StatePtr state) {
  auto fetching = fetch_interface_stats(state);
  const auto rows = co_await std::move(fetching);
  if (!rows) co_return std::nullopt;
  for (const auto& row : *rows)
    if (rns::runtime::is_ble_peer_interface_name(row.name)) co_return row.id;
  co_return std::nullopt;
}

// A spawn that the start stopped waiting for: when it registers after all, its interface is
// removed again, and its mesh stopped unless a later start owns the mesh by then.
asio::awaitable<void> remove_late_registration(StatePtr state, rns::runtime::RuntimeBlePeerSpawned spawned) {
  auto held = co_await state->ble_peer_operation_lock.lock();
  BASE_LOG(warn, kBleLogTarget, "Bluetooth Peer start abandoned earlier registered late; removing it",
           {"interface_id", spawned.id});
  auto context = runtime_interface_context(*state);
  rns::runtime::BlePeerStop stop = state->ble_peer_interface_id.load() == 0 ? spawned.stop : nullptr;
  if (!context) {
    if (stop) co_await stop();
    co_return;
  }
  auto removing = rns::runtime::remove_ble_peer_interface(context->registration, spawned.id, std::move(stop));
  co_await std::move(removing);
}

struct SpawnHandOff {
  std::mutex mutex;
  bool abandoned = false;                                        // guarded by mutex
  std::optional<base::OneshotSender<BlePeerSpawnResult>> reply;  // guarded by mutex
};

asio::awaitable<void> run_spawn(StatePtr state, BlePeerDriver driver, BlePeerSpawnRequest request,
                                std::shared_ptr<SpawnHandOff> hand_off) {
  auto spawning = driver.spawn(state, std::move(request));
  auto result = co_await std::move(spawning);
  {
    std::lock_guard lock(hand_off->mutex);
    if (!hand_off->abandoned) {
      (void)hand_off->reply->send(std::move(result));
      co_return;
    }
  }
  if (!result) co_return;
  auto removing = remove_late_registration(state, std::move(*result));
  co_await std::move(removing);
}

// The spawn's outcome within the limit; nothing when it did not come in time.
asio::awaitable<std::optional<BlePeerSpawnResult>> spawn_within_limit(StatePtr state, BlePeerDriver driver,
                                                                      BlePeerSpawnRequest request) {
  auto [reply, outcome] = base::oneshot<BlePeerSpawnResult>();
  auto hand_off = std::make_shared<SpawnHandOff>();
  hand_off->reply.emplace(std::move(reply));
  base::spawn(state->executor, run_spawn(state, std::move(driver), std::move(request), hand_off), "ble peer spawn");
  auto answer = co_await outcome.recv_for(kBlePeerSpawnTimeout, state->timers);
  if (answer) co_return std::move(*answer);
  std::lock_guard lock(hand_off->mutex);
  if (auto late = outcome.try_recv()) co_return std::move(*late);
  hand_off->abandoned = true;
  co_return std::nullopt;
}

asio::awaitable<void> fail_ble_peer_start(StatePtr state, std::string_view step, std::string_view error) {
  co_await persist_ble_peer_disabled(state);
  emit_ble_peer_enabled(*state, false);
  report_enable(*state, step, error);
}

asio::awaitable<void> start_locked(StatePtr state, uint64_t duration_secs, uint64_t expires_at) {
  if (!ble_instance_running(*state)) {
    spawn_persist_ble_peer_disabled(state);
    emit_ble_peer_enabled(*state, false);
    report_enable(*state, kFailedStep, "RNS is not initialized yet");
    co_return;
  }
  if (auto live = co_await live_ble_peer_id(state)) {
    co_await emit_ble_peer_status(state, expires_at);
    spawn_ble_peer_expiry_timer(state, duration_secs, expires_at);
    BASE_LOG(info, kBleLogTarget, "Bluetooth Peer enable request reused existing interface", {"interface_id", *live},
             {"duration_secs", duration_secs}, {"expires_at", expires_at});
    report_enable(*state, "Bluetooth Peer already enabled", std::nullopt);
    co_return;
  }
  auto resolved = co_await resolve_identity_and_seeds(state);
  if (!resolved) co_return;
  if (!resolved->identity) {
    auto failing = fail_ble_peer_start(state, "Bluetooth Peer requires an active identity", kNoIdentityText);
    co_await std::move(failing);
    co_return;
  }

  auto [events, relay_input] = base::channel<BlePeerEvent>(kBlePeerEventChannelCapacity);
  const BlePeerDriver driver = ble_peer_driver();
  BlePeerSpawnRequest request{
      .identity = *resolved->identity, .seed_addresses = std::move(resolved->seeds), .events = std::move(events)};
  auto spawning = spawn_within_limit(state, driver, std::move(request));
  auto outcome = co_await std::move(spawning);
  if (!outcome) {
    auto stopping = driver.stop(state);
    co_await std::move(stopping);
    auto failing = fail_ble_peer_start(state, "Bluetooth Peer timed out",
                                       "Bluetooth Peer spawn timed out; check Bluetooth permissions");
    co_await std::move(failing);
    co_return;
  }
  if (!*outcome) {
    auto failing = fail_ble_peer_start(state, kFailedStep, outcome->error());
    co_await std::move(failing);
    co_return;
  }
  state->ble_peer_interface_id.store((*outcome)->id);
  {
    std::lock_guard lock(state->ble_peer_stop.mutex);
    state->ble_peer_stop.value = (*outcome)->stop;
  }
  state->ble_peer_count.store(0);
  co_await emit_ble_peer_status(state, expires_at);
  base::spawn(state->executor, relay_ble_peer_events(state, std::move(relay_input)), "relay_ble_peer_events");
  report_enable(*state, "Bluetooth Peer enabled", std::nullopt);
  spawn_ble_peer_expiry_timer(state, duration_secs, expires_at);
}

}  // namespace

BlePeerDriver ble_peer_driver() {
  std::lock_guard lock(ble_peer_driver_slot().mutex);
  return ble_peer_driver_slot().driver;
}

BlePeerDriver set_ble_peer_driver(BlePeerDriver driver) {
  std::lock_guard lock(ble_peer_driver_slot().mutex);
  return std::exchange(ble_peer_driver_slot().driver, std::move(driver));
}

asio::awaitable<void> emit_ble_peer_status(StatePtr state, uint64_t expires_at) {
  auto work = [db = state->db, expires_at] { write_ble_peer_enabled(*db, expires_at); };
  (void)co_await db::run_db_task(state->blocking, std::move(work));
  emit_ble_peer_enabled(*state, true);
  const uint64_t count = state->ble_peer_count.load();
  state->emitter->emit("ble_peer_status_changed",
                       nlohmann::json{{"peer_count", count}, {"state", count == 0 ? "starting" : "on"}});
}

void spawn_ble_peer_expiry_timer(const StatePtr& state, uint64_t duration_secs, uint64_t expires_at) {
  schedule_ble_peer_expiry(state, duration_secs, expires_at);
}

asio::awaitable<void> start_ble_peer_interface_task(StatePtr state, uint64_t duration_secs, uint64_t expires_at) {
  auto held = co_await state->ble_peer_operation_lock.lock();
  co_await start_locked(std::move(state), duration_secs, expires_at);
}

void spawn_ble_peer_start(const StatePtr& state, uint64_t duration_secs, uint64_t expires_at) {
  base::spawn(state->executor, start_ble_peer_interface_task(state, duration_secs, expires_at),
              "start_ble_peer_interface_task");
}

}  // namespace corvanta::commands
