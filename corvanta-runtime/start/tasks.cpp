#include "corvanta-runtime/start/tasks.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/task.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {
namespace {

void spawn_all(const std::shared_ptr<RuntimeState>& state, std::span<const RunTask> tasks,
               const base::ShutdownSignal& shutdown) {
  for (const auto& task : tasks) base::spawn(state->executor, task.body(state, shutdown), std::string(task.name));
}

}  // namespace

std::span<const RunTask> network_run_tasks() {
  static const std::vector<RunTask> tasks;
  return tasks;
}

std::span<const RunTask> ready_run_tasks() {
  static const std::vector<RunTask> tasks;
  return tasks;
}

asio::awaitable<void> start_tasks(std::shared_ptr<RuntimeState> state, bool network,
                                  std::optional<base::Receiver<rns::transport::DestinationEvent>> packets,
                                  base::ShutdownSignal run_shutdown) {
  if (network) {
    spawn_all(state, network_run_tasks(), run_shutdown);
    state->state_task_wake.notify_one();
    if (packets) {
      InboundPacketConsumer consumer;
      {
        std::lock_guard lock(state->start_hooks.mutex);
        consumer = state->start_hooks.value.inbound_packets;
      }
      if (consumer) consumer(std::move(*packets));
    }
  }
  set_system_status(*state, "ready");
  state->emitter->emit("system_status", nlohmann::json{{"status", "ready"}});
  BASE_LOG(info, kRuntimeLogTarget, "Startup complete");
  spawn_all(state, ready_run_tasks(), run_shutdown);
  co_return;
}

}  // namespace corvanta::runtime
