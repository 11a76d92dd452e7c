#pragma once
// The last phase of the runtime start: spawns the run's long-lived tasks, hands the delivery
// packets and link messages to their loops and declares the runtime ready. Degraded mode joins at the ready
// state.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/sync/shutdown.hpp"
#include "corvanta-runtime/start/lxmf.hpp"

namespace corvanta::runtime {

struct RuntimeState;

// One long-lived task of a run, ended by the run's signal.
struct RunTask {
  std::string_view name;
  std::function<asio::awaitable<void>(std::shared_ptr<RuntimeState>, base::ShutdownSignal)> body;
};

// The tasks that need the network, in spawn order, and those every run has after "ready".
// The runtime's later parts add their entries here.
std::span<const RunTask> network_run_tasks();
std::span<const RunTask> ready_run_tasks();

// With `network`, spawns the network tasks and the inbound loops on `inbound`; then "ready".
asio::awaitable<void> start_tasks(std::shared_ptr<RuntimeState> state, bool network,
                                  std::optional<InboundChannels> inbound, base::ShutdownSignal run_shutdown);

}  // namespace corvanta::runtime
