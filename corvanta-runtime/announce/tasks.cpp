#include "corvanta-runtime/announce/tasks.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <variant>

#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "base/sync/watch.hpp"
#include "corvanta-runtime/announce/send.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {
namespace {

using namespace std::chrono_literals;

// A new value published on the interval channel (the same value again counts).
struct IntervalChangeSource {
  using Output = std::monostate;
  base::WatchReceiver<uint64_t>* rx;

  std::optional<Output> try_take() {
    if (!rx->has_changed()) return std::nullopt;
    (void)rx->borrow_and_update();
    return Output();
  }
  asio::awaitable<void> ready() {
    // A copy shares the channel and has seen what this receiver has, so its wait marks nothing.
    base::WatchReceiver<uint64_t> probe = *rx;
    (void)co_await probe.changed();
  }
};

// Longer waits than this never end in practice; they wait for a change or shutdown alone.
constexpr uint64_t kLongestTimedInterval = 100ull * 365 * 24 * 3600;

constexpr auto kStartupCheckEvery = 2s;

}  // namespace

asio::awaitable<void> run_announce_task(std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown) {
  base::WatchReceiver<uint64_t> interval_rx = state->auto_announce_interval_rx;
  (void)interval_rx.borrow_and_update();
  for (;;) {
    const uint64_t interval = interval_rx.borrow();
    if (interval == 0 || interval > kLongestTimedInterval) {
      auto event = co_await base::select(base::on_shutdown(shutdown), IntervalChangeSource{&interval_rx});
      if (event.index() == 0) co_return;
      continue;
    }
    const auto deadline = state->timers.now() + std::chrono::seconds(interval);
    auto event = co_await base::select(base::on_shutdown(shutdown), IntervalChangeSource{&interval_rx},
                                       base::at_deadline(state->timers, deadline));
    if (event.index() == 0) co_return;
    if (event.index() == 1) continue;
    (void)co_await send_announces(state, true);
  }
}

asio::awaitable<void> run_startup_announce(std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown) {
  if (state->auto_announce_interval.borrow() == 0) co_return;
  auto& timers = state->timers;
  const auto deadline = timers.now() + kStartupAnnounceDeadline;
  state->state_task_wake.notify_one();
  for (;;) {
    auto event =
        co_await base::select(base::on_shutdown(shutdown), base::at_deadline(timers, timers.now() + kStartupCheckEvery));
    if (event.index() == 0) co_return;
    if (state->auto_announce_interval.borrow() == 0) co_return;
    if (any_interface_online(*state) == true) break;
    if (timers.now() >= deadline) {
      BASE_LOG(debug, kRuntimeLogTarget, "startup auto-announce skipped: no online interface observed");
      co_return;
    }
    state->state_task_wake.notify_one();
  }
  const AnnounceOutcome outcome = co_await send_announces(state, true);
  if (outcome.queued == 0) co_return;
  const double now = state->clock->now_timestamp();
  const uint64_t seconds = now > 0 ? static_cast<uint64_t>(std::floor(now)) : 0;
  record_event(*state, nlohmann::json{{"category", "system"}, {"message", "Startup auto-announce queued"},
                                      {"timestamp", seconds}});
  BASE_LOG(info, kRuntimeLogTarget, "startup auto-announce queued", {"packets", outcome.packets},
           {"queued", outcome.queued}, {"failed", outcome.failed});
}

}  // namespace corvanta::runtime
