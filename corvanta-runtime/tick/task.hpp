#pragma once
// The LXMF tick task: every 500 ms, or at once on `tick_wakeup`, one pass that runs the tick
// body on the blocking pool and then stores and reports what it produced; every 60th periodic
// pass the delivery housekeeping, every 600th the crypto-state save and the hosted node's
// pruning. What arrives for a delivery (a proof, a resource request, a link coming up) wakes
// the task, and a pass that left work for the next one asks for it at once, so a delivery
// moves at the pace of its link rather than of the period. One per running runtime, spawned
// by the runtime start; it ends on the run's shutdown signal, never inside a pass.
//
//   base::spawn(executor, run_lxmf_tick_task(state, shutdown), "LXMF tick task");

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/clock.hpp"
#include "base/sync/shutdown.hpp"

namespace corvanta::runtime {

struct RuntimeState;

inline constexpr std::chrono::milliseconds kTickPeriod{500};
inline constexpr uint64_t kMaintenanceEveryPasses = 600;
inline constexpr uint64_t kHousekeepingEveryPasses = 60;
// Passes one after another without waiting, at most, before the task waits again.
inline constexpr uint32_t kMaxFollowUpPasses = 64;

// What the task remembers between passes.
struct TickTaskCounters {
  uint64_t tick_count = 0;
  uint64_t housekeeping_count = 0;
  base::MonoInstant next_relay_probe{};  // monotonic
  uint32_t follow_ups = 0;               // passes run at once since the task last waited
};

// Counts a periodic pass: whether it saves the crypto state and prunes the hosted node (every
// 600th), and whether it runs the housekeeping (every 60th). Passes run on a wake-up count
// nothing and plan neither, so both keep their periods.
struct TickPassPlan {
  bool maintenance = false;
  bool housekeeping = false;
};
TickPassPlan plan_tick_pass(TickTaskCounters& counters, bool periodic = true);

// Whether the automatic Offline Inbox download is due (the manager lock is taken: blocking).
bool offline_inbox_download_due(RuntimeState& state, bool online);

// One pass; true when it left work that the next pass does at once.
asio::awaitable<bool> run_lxmf_tick_pass(std::shared_ptr<RuntimeState> state, TickTaskCounters& counters,
                                         bool periodic = true);

asio::awaitable<void> run_lxmf_tick_task(std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown);

}  // namespace corvanta::runtime
