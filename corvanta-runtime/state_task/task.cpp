/*
 * Runs the periodic loop that keeps the runtime's view of the network current. Each pass queries
 * the transport, reports interface and path changes, learns from recorded announces and finally
 * publishes the statistics document. The loop starts a pass on a fixed schedule or on a wake
 * notification and stops on shutdown, which it looks at only between passes. What has to last from
 * one pass to the next lives in the InterfaceTracker owned by the loop and in the shared runtime
 * state, including the flags that keep the first batches silent.
 */
#include "corvanta-runtime/state_task/task.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/blocking_pool.hpp"
#include "base/bytes.hpp"
#include "base/sync/select.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/state_task/announce_cache.hpp"
#include "corvanta-runtime/state_task/contact_names.hpp"
#include "corvanta-runtime/state_task/identities.hpp"
#include "corvanta-runtime/state_task/stats.hpp"
#include "rns-transport/local_query.hpp"

namespace corvanta::runtime {
namespace {

namespace rt = rns::transport;

constexpr std::string_view kStartMessage = "Corvanta dashboard started";

// Sends the request to this instance's own inbox whatever its mode, where ask_transport would go
// through the shared instance for a client. Both pointers are held by value so that they outlive
// the suspended query.
asio::awaitable<std::optional<rt::RpcResponse>> ask_own_transport(
    std::shared_ptr<RuntimeState> state, std::shared_ptr<const rns::runtime::ReticulumInstance> instance,
    rt::RpcRequest request) {
  auto answer = rt::query_local_transport(instance->inbox, std::move(request), state->clock, state->timers);
  co_return co_await std::move(answer);
}

// Reports destinations that newly appear in the path table; the first table only seeds.
void note_path_destinations(RuntimeState& state, const std::vector<rt::PathTableRpcEntry>& rows) {
  // Collecting into a set means that a destination with several rows is reported once. It also
  // keeps this work outside the lock.
  HashSet current;
  for (const auto& row : rows) current.insert(row.hash);
  const bool seeded = state.path_table_seeded.load(std::memory_order_relaxed);
  std::vector<base::Hash16> discovered;
  {
    std::lock_guard lock(state.known_path_destinations.mutex);
    if (seeded) {
      for (const auto& hash : current) {
        if (!state.known_path_destinations.value.contains(hash)) discovered.push_back(hash);
      }
    }
    // The known set is replaced, not extended: a destination that drops out of the table and
    // returns later is reported as discovered again.
    state.known_path_destinations.value = std::move(current);
  }
  // An empty table does not count as the first one. If the first pass sees 0 rows and the second
  // 40, those 40 are still taken in silently.
  if (!seeded && !rows.empty()) state.path_table_seeded.store(true, std::memory_order_relaxed);
  // Checked only after the known set is updated, so switching the log on later does not report
  // paths that were already there.
  if (!state.network_log_enabled.load(std::memory_order_relaxed)) return;
  for (const auto& hash : discovered) {
    const std::string hex = base::to_hex(hash);
    emit_network_event(state, "path", "Path discovered to " + hex.substr(0, 8) + "...", hex, "standard");
  }
}

asio::awaitable<void> learn_from_announces(std::shared_ptr<RuntimeState> state,
                                           std::shared_ptr<const AnnounceRows> announces) {
  // Read once, ahead of all steps, so that identity learning and announce recording judge this
  // batch by the same value.
  const bool seeded = state->announces_seeded.load(std::memory_order_relaxed);
  // The `lxmf` lock may be held for a whole router tick: wait for it off the runtime's threads.
  auto learn = [state, announces, seeded] { learn_identities_from_announces(*state, *announces, seeded); };
  (void)co_await base::run_blocking(state->blocking, std::move(learn));
  co_await record_announces(state, announces, seeded);
  co_await refresh_contact_names(state, announces);
}

}  // namespace

asio::awaitable<bool> run_state_pass(std::shared_ptr<RuntimeState> state, InterfaceTracker& tracker) {
  using namespace asio::experimental::awaitable_operators;
  // Read before the first suspension, so that a change at any later point of the pass shows up in
  // the comparison at the end.
  const uint64_t generation = state->runtime_generation.load(std::memory_order_relaxed);
  auto instance = running_instance(*state);
  // False tells the loop that nothing was published, so this attempt does not count towards the
  // wake spacing.
  if (!instance) co_return false;
  auto queries = ask_transport(state, instance, rt::request::GetInterfaceStats{}) &&
                 ask_transport(state, instance, rt::request::GetPathTable{}) &&
                 ask_transport(state, instance, rt::request::GetLinkCount{}) &&
                 ask_own_transport(state, instance, rt::request::GetRecentAnnounces{});
  auto [ifaces, paths, links, announces] = co_await std::move(queries);

  const auto* iface_rows = ifaces ? std::get_if<rt::response::InterfaceStats>(&*ifaces) : nullptr;
  nlohmann::json interface_stats = interface_stats_to_json(iface_rows ? &iface_rows->rows : nullptr);
  // Rebuilt from this answer alone, before the transitions are worked out with the tracker. A
  // failed query leaves the map empty, and of two rows with the same name the later id stays.
  tracker.interface_ids.clear();
  if (iface_rows) {
    for (const auto& row : iface_rows->rows) tracker.interface_ids.insert_or_assign(row.name, row.id);
  }
  apply_interface_transitions(state, interface_stats, tracker);

  PathTableJson path_json;
  if (auto* table = paths ? std::get_if<rt::response::PathTable>(&*paths) : nullptr) {
    // Both calls read the rows and so have to come before the move into path_table_to_json.
    refresh_hops_cache(*state, table->rows);
    note_path_destinations(*state, table->rows);
    path_json = path_table_to_json(std::move(table->rows));
  }
  int64_t link_count = 0;
  if (auto* count = links ? std::get_if<rt::response::IntResult>(&*links) : nullptr) link_count = count->value;

  if (auto* recorded = announces ? std::get_if<rt::response::Announces>(&*announces) : nullptr) {
    // Moved into a shared immutable vector because the job on the blocking pool and the coroutines
    // after it all use the same rows.
    auto rows = std::make_shared<const AnnounceRows>(std::move(recorded->rows));
    co_await learn_from_announces(state, std::move(rows));
  }

  const bool connected = stats_connected(interface_stats, instance->mode);
  nlohmann::json payload = build_stats_update_payload(std::move(interface_stats), std::move(path_json), link_count,
                                                      connected, via_shared_instance(*instance),
                                                      stats_timestamp(*state));
  // A pass that straddles an identity switch must not publish the old identity's view.
  if (state->runtime_generation.load(std::memory_order_relaxed) != generation) co_return false;
  // There is no suspension point between the generation check and the two calls here. The store
  // comes first because emit moves the payload away.
  store_interface_stats_snapshot(*state, payload);
  state->emitter->emit("stats_update", std::move(payload));
  co_return true;
}

asio::awaitable<void> run_state_task(std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown) {
  const double now = state->clock->now_timestamp();
  // Whole seconds, rounded down: 1700000000.25 is recorded as 1700000000. The guard keeps a
  // negative time out of the unsigned conversion.
  const uint64_t seconds = now > 0 ? static_cast<uint64_t>(std::floor(now)) : 0;
  record_event(*state, nlohmann::json{{"timestamp", seconds}, {"category", "system"}, {"message", kStartMessage}});
  emit_network_event(*state, "interface", kStartMessage, "", "essential");

  auto& timers = state->timers;
  InterfaceTracker tracker(timers.now());
  // Set back by one full spacing so that a wake arriving right after the start is not rejected as
  // too early.
  base::MonoInstant last_pass_at = timers.now() - kStateWakeSpacing;
  base::MonoInstant next_tick = timers.now();  // the first tick is due at once
  for (;;) {
    // The index follows the argument order: 0 is shutdown, 1 the scheduled tick and 2 a wake.
    auto event = co_await base::select(base::on_shutdown(shutdown), base::at_deadline(timers, next_tick),
                                       base::on_notify(state->state_task_wake));
    if (event.index() == 0) co_return;
    if (event.index() == 1) {
      // Missed ticks come back to back until the schedule has caught up.
      next_tick += kStatePassPeriod;
    } else {
      // A wake too soon after the last published pass is dropped, not postponed. next_tick is
      // unchanged, so the scheduled pass still picks up whatever caused it.
      if (timers.now() - last_pass_at < kStateWakeSpacing) continue;
      // An accepted wake restarts the schedule, leaving a full period before the next tick.
      next_tick = timers.now() + kStatePassPeriod;
    }
    // Only a published pass moves the mark. After a pass without an instance or across an identity
    // switch, the next wake is therefore not held back by it.
    if (co_await run_state_pass(state, tracker)) last_pass_at = timers.now();
  }
}

}  // namespace corvanta::runtime
