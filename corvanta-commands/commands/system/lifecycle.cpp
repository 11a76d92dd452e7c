#include "corvanta-commands/commands/system/lifecycle.hpp"

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/sync/task.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/shutdown.hpp"
#include "corvanta-runtime/start/hooks.hpp"
#include "corvanta-runtime/start/runtime.hpp"
#include "rns-runtime/lifecycle.hpp"

namespace corvanta::commands {
namespace {

using Result = std::expected<nlohmann::json, AppError>;
using StatePtr = std::shared_ptr<runtime::RuntimeState>;

// Posted, so that the answer goes out before the sequence's first step runs.
template <typename Sequence>
void detach(const StatePtr& state, Sequence sequence, const char* name) {
  asio::post(state->executor, [state, sequence, name] { base::spawn(state->executor, sequence(state), name); });
}

}  // namespace

asio::awaitable<void> shutdown_sequence(StatePtr state) {
  auto locking = state->identity_lifecycle_lock.lock();
  auto held = co_await std::move(locking);
  auto stopping = runtime::shutdown_runtime(state);
  co_await std::move(stopping);
}

asio::awaitable<void> restart_runtime(StatePtr state, StartRoutine start) {
  auto locking = state->identity_lifecycle_lock.lock();
  auto held = co_await std::move(locking);
  auto stopping = runtime::shutdown_runtime(state);
  co_await std::move(stopping);
  auto pause = state->timers.sleep_for(kRestartPause);
  co_await std::move(pause);
  {
    std::unique_lock lock(state->shutdown.mutex);
    state->shutdown.value = rns::runtime::new_shutdown_signal();
  }
  runtime::set_system_status(*state, "checking");
  std::filesystem::path data_dir = state->data_dir;
  auto starting = start ? start(std::move(data_dir), state) : runtime::start_runtime(std::move(data_dir), state);
  co_await std::move(starting);
  auto restoring = runtime::restore_ble_peer_interface(state);
  co_await std::move(restoring);
}

asio::awaitable<Result> api_system_shutdown(CommandContext context) {
  detach(context.state, shutdown_sequence, "system shutdown");
  co_return nlohmann::json{{"message", "Shutting down..."}};
}

asio::awaitable<Result> api_system_restart(CommandContext context) {
  detach(context.state, [](StatePtr state) { return restart_runtime(std::move(state)); }, "system restart");
  co_return nlohmann::json{{"message", "Restarting..."}};
}

std::vector<CommandWrapper> lifecycle_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("api_system_shutdown", api_system_shutdown));
  out.push_back(task_command("api_system_restart", api_system_restart));
  return out;
}

}  // namespace corvanta::commands
