#pragma once
// The runtime state task: every 2.5 s, or sooner when woken, one pass asks the transport for
// its interfaces, paths, links and recorded announces, reports what changed, learns peers'
// keys and activity from the announces and publishes "stats_update".
//
//   base::spawn(state->executor, run_state_task(state, shutdown), "state task");
//   state->state_task_wake.notify_one();   // an early pass, at most one per 0.75 s

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "base/sync/shutdown.hpp"
#include "corvanta-runtime/state_task/transitions.hpp"

namespace corvanta::runtime {

struct RuntimeState;

inline constexpr auto kStatePassPeriod = std::chrono::milliseconds(2500);
inline constexpr auto kStateWakeSpacing = std::chrono::milliseconds(750);

// One pass; true when it published its document (no instance, or a runtime generation that
// changed meanwhile, publishes nothing).
asio::awaitable<bool> run_state_pass(std::shared_ptr<RuntimeState> state, InterfaceTracker& tracker);

// Runs passes until `shutdown` fires.
asio::awaitable<void> run_state_task(std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown);

}  // namespace corvanta::runtime
