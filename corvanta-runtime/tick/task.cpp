#include "corvanta-runtime/tick/task.hpp"

#include <mutex>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/interval.hpp"
#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/propagation/upkeep.hpp"
#include "corvanta-runtime/lxmf/tick.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/tick/body.hpp"
#include "corvanta-runtime/tick/housekeeping.hpp"
#include "corvanta-runtime/tick/steps.hpp"
#include "lxmf-core/propagation/client.hpp"
#include "lxmf-core/propagation/node.hpp"

namespace corvanta::runtime {

TickPassPlan plan_tick_pass(TickTaskCounters& counters, bool periodic) {
  if (!periodic) return {};
  ++counters.tick_count;
  ++counters.housekeeping_count;
  return {.maintenance = counters.tick_count % kMaintenanceEveryPasses == 0,
          .housekeeping = counters.housekeeping_count % kHousekeepingEveryPasses == 0};
}

bool offline_inbox_download_due(RuntimeState& state, bool online) {
  if (!online) return false;
  std::lock_guard lock(state.lxmf.mutex);
  if (!state.lxmf.value) return false;
  const LxmfManager& manager = *state.lxmf.value;
  if (!manager.propagation_enabled || !manager.propagation_client) return false;
  if (manager.propagation_client->download_step != lxmf::DownloadStep::Idle) return false;
  return auto_download_check_due(manager);
}

asio::awaitable<bool> run_lxmf_tick_pass(std::shared_ptr<RuntimeState> state, TickTaskCounters& counters,
                                         bool periodic) {
  const bool online = any_interface_online(*state).value_or(false);
  // The check takes the manager lock, which a running tick may hold: off the task's thread. A
  // download comes due with time, so the periodic passes ask; a pass woken by an arrival is
  // spared the hand-off.
  bool download_due = false;
  if (online && periodic) {
    auto check = [state] { return offline_inbox_download_due(*state, true); };
    auto due = co_await base::run_blocking(state->blocking, std::move(check));
    download_due = due.value_or(false);
  }
  // A download starts only once the relay answers a path probe and its metadata is known.
  const base::MonoInstant now = state->clock->now_mono();
  auto probe = probe_relay_before_download(state, download_due, now, counters.next_relay_probe);
  const RelayProbeStep probed = co_await std::move(probe);
  counters.next_relay_probe = probed.next_relay_probe;
  const bool sync_allowed = probed.sync_allowed;

  const TickPassPlan plan = plan_tick_pass(counters, periodic);
  auto body = [state, sync_allowed, save = plan.maintenance] { return lxmf_tick_body(*state, sync_allowed, save); };
  auto ticked = co_await base::run_blocking(state->blocking, std::move(body));
  TickHandBack hand_back;
  if (ticked) {
    hand_back = std::move(*ticked);
  } else {
    BASE_LOG(error, kRuntimeLogTarget, "lxmf tick worker failed; skipping this tick", {"error", ticked.error()});
  }

  if (plan.maintenance) {
    std::shared_ptr<lxmf::SharedPropagationNode> hosted;
    {
      std::lock_guard lock(state->propagation_node.mutex);
      hosted = state->propagation_node.value;
    }
    // Pruning deletes message files: a blocking job.
    if (hosted) {
      auto prune = [hosted] { prune_hosted_propagation_node(*hosted); };
      (void)co_await base::run_blocking(state->blocking, std::move(prune));
    }
  }

  {
    OfflineInboxOutcomes outcomes{std::move(hand_back.deposit_successes), std::move(hand_back.deposit_failures),
                                  std::move(hand_back.sync_successes), std::move(hand_back.sync_failures)};
    auto recorded = process_offline_inbox_outcomes(state, std::move(outcomes), online);
    co_await std::move(recorded);
  }

  auto changes = apply_state_changes(state, std::move(hand_back.steps));
  co_await std::move(changes);
  report_delivery_progress(*state, hand_back.progress);
  auto inbound = dispatch_downloaded(state, std::move(hand_back.downloaded));
  co_await std::move(inbound);

  if (plan.housekeeping) {
    auto relay = run_offline_inbox_housekeeping(state);
    co_await std::move(relay);
    auto housekeeping = run_delivery_housekeeping(state);
    co_await std::move(housekeeping);
  }
  co_return hand_back.follow_up;
}

asio::awaitable<void> run_lxmf_tick_task(std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown) {
  TickTaskCounters counters;
  base::Interval interval(state->timers, kTickPeriod);
  // The first pass comes at once; the interval's ticks follow one period apart.
  if (shutdown.is_triggered()) co_return;
  {
    auto pass = run_lxmf_tick_pass(state, counters);
    co_await std::move(pass);
  }
  for (;;) {
    auto event = co_await base::select(base::on_shutdown(shutdown), base::tick_of(interval),
                                       base::on_notify(state->tick_wakeup));
    if (event.index() == 0) co_return;
    auto pass = run_lxmf_tick_pass(state, counters, event.index() == 1);
    const bool follow_up = co_await std::move(pass);
    // A chain of passes that keep asking for more is cut, in case a state machine never settles:
    // the period takes it from there.
    if (follow_up && ++counters.follow_ups < kMaxFollowUpPasses) {
      state->tick_wakeup.notify_one();
    } else {
      counters.follow_ups = 0;
    }
  }
}

}  // namespace corvanta::runtime
