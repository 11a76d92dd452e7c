#include "corvanta-runtime/start/runtime.hpp"

#include <optional>
#include <shared_mutex>
#include <utility>

#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/identity.hpp"
#include "corvanta-runtime/start/lxmf.hpp"
#include "corvanta-runtime/start/network.hpp"
#include "corvanta-runtime/start/tasks.hpp"

namespace corvanta::runtime {

asio::awaitable<void> start_runtime(std::filesystem::path data_dir, std::shared_ptr<RuntimeState> state) {
  if (co_await start_identity(data_dir, state) == IdentityPhaseEnd::Stopped) co_return;
  base::ShutdownSignal run_shutdown;
  {
    std::shared_lock lock(state->shutdown.mutex);
    run_shutdown = state->shutdown.value;
  }
  auto instance = co_await start_network(state, run_shutdown);
  std::optional<InboundChannels> inbound;
  if (instance) inbound = co_await start_lxmf(state, std::move(*instance), run_shutdown);
  co_await start_tasks(state, instance.has_value(), std::move(inbound), std::move(run_shutdown));
}

}  // namespace corvanta::runtime
