/*
 * Names the background tasks of a run and brings them up in a fixed order. start_tasks sets the
 * run flags, spawns the network table, settles the relay and then opens the inbound loops; after
 * that it reports ready and spawns the second table. Without a network it goes straight from the
 * flags to the ready report. Each spawned task gets the shared state and the run's shutdown
 * signal, so one signal reaches them all.
 */
#include "corvanta-runtime/start/tasks.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/announce/handlers.hpp"
#include "corvanta-runtime/announce/online_watch.hpp"
#include "corvanta-runtime/announce/tasks.hpp"
#include "corvanta-runtime/identity_prune/sweep.hpp"
#include "corvanta-runtime/inbound/links.hpp"
#include "corvanta-runtime/inbound/packets.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/propagation/choice.hpp"
#include "corvanta-runtime/propagation/probes.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/state_task/stats.hpp"
#include "corvanta-runtime/state_task/task.hpp"
#include "corvanta-runtime/tick/task.hpp"

namespace corvanta::runtime {
namespace {

// Calls each body with the state and the signal and spawns the coroutine it returns; nothing is
// awaited, so the tasks run side by side.
void spawn_all(const std::shared_ptr<RuntimeState>& state, std::span<const RunTask> tasks,
               const base::ShutdownSignal& shutdown) {
  for (const auto& task : tasks) base::spawn(state->executor, task.body(state, shutdown), std::string(task.name));
}

}  // namespace

std::span<const RunTask> network_run_tasks() {
  // Built on the first call and kept to the end of the program, which is why a span over it may be
  // returned.
  static const std::vector<RunTask> tasks{
      {"LXMF tick task", run_lxmf_tick_task},
      {"announce task", run_announce_task},
      {"announce handlers", start_announce_handlers},
      {"state task", run_state_task},
      {"initial stats pass", run_initial_stats_pass},
      {"online watch", run_online_watch},
  };
  return tasks;
}

// These tasks start with or without a network, and only once the status is ready.
std::span<const RunTask> ready_run_tasks() {
  static const std::vector<RunTask> tasks{
      {"startup announce", run_startup_announce},
      {"identity prune timer",
       [](std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown) {
         // Passes the arguments on in the other order, since this timer takes the signal first.
         // The lambda is no coroutine itself; it just returns the timer's.
         return run_identity_prune_timer(std::move(shutdown), std::move(state));
       }},
  };
  return tasks;
}

namespace {

// The inbound loops read channels of this run, so they are spawned with them rather than
// from the tables.
void spawn_inbound_loops(const std::shared_ptr<RuntimeState>& state, InboundChannels inbound,
                         const base::ShutdownSignal& shutdown) {
  // The LXMF loop reads both link channels, so it needs the two together; if either is absent,
  // only the packet loop starts.
  if (inbound.link_data && inbound.link_resources) {
    base::spawn(state->executor,
                run_inbound_lxmf_loop(state, shutdown, std::move(*inbound.link_data),
                                      std::move(*inbound.link_resources)),
                "inbound LXMF loop");
  }
  base::spawn(state->executor, run_inbound_packet_loop(state, std::move(inbound.packets), shutdown),
              "inbound packet loop");
}

// In Auto mode the best node known so far becomes the relay, and the static nodes are asked
// for their paths so that a better one can follow.
asio::awaitable<void> choose_offline_inbox_at_start(std::shared_ptr<RuntimeState> state) {
  const auto settings = co_await load_propagation_settings(state);
  // In the other modes the relay is left as it is, and no paths are asked for.
  if (settings.mode.mode != PropagationMode::Auto) co_return;
  if (const auto best = choose_auto_propagation_node(*state, settings.mode.favor_static))
    co_await apply_auto_propagation_selection(state, *best);
  // Runs even if no best node was found above. It is awaited, so the ready status waits for it,
  // but its result does not stop the start.
  if (settings.mode.favor_static && !static_node_list()->nodes.empty())
    (void)co_await run_propagation_refresh(state, true);
}

}  // namespace

asio::awaitable<void> start_tasks(std::shared_ptr<RuntimeState> state, bool network,
                                  std::optional<InboundChannels> inbound, base::ShutdownSignal run_shutdown) {
  // Both flags are set before the first spawn, so a task finds them set however early it runs.
  state->started_without_network.store(!network, std::memory_order_relaxed);
  state->run_active.store(true, std::memory_order_relaxed);
  if (network) {
    spawn_all(state, network_run_tasks(), run_shutdown);
    state->state_task_wake.notify_one();
    co_await choose_offline_inbox_at_start(state);
    // Comes after the relay choice, so no inbound message is read before that has finished.
    if (inbound) spawn_inbound_loops(state, std::move(*inbound), run_shutdown);
  }
  // The status is stored before the event goes out, so a listener that asks for it on receiving
  // the event already reads "ready".
  set_system_status(*state, "ready");
  state->emitter->emit("system_status", nlohmann::json{{"status", "ready"}});
  BASE_LOG(info, kRuntimeLogTarget, "Startup complete");
  spawn_all(state, ready_run_tasks(), run_shutdown);
  co_return;
}

}  // namespace corvanta::runtime
