#include "corvanta-runtime/announce/online_watch.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

#include "base/sync/select.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/state_task/stats.hpp"
#include "rns-transport/rpc.hpp"

namespace corvanta::runtime {

namespace rt = rns::transport;

std::set<std::string> offline_in_snapshot(const RuntimeState& state) {
  std::set<std::string> names;
  std::shared_lock lock(state.stats_snapshot.mutex);
  const auto& snapshot = state.stats_snapshot.value;
  if (!snapshot || !snapshot->is_object()) return names;
  const auto stats = snapshot->find("interface_stats");
  if (stats == snapshot->end() || !stats->is_object()) return names;
  const auto interfaces = stats->find("interfaces");
  if (interfaces == stats->end() || !interfaces->is_array()) return names;
  for (const auto& entry : *interfaces) {
    if (!entry.is_object()) continue;
    const auto online = entry.find("online");
    const auto name = entry.find("name");
    const bool is_online = online != entry.end() && online->is_boolean() && online->get<bool>();
    if (!is_online && name != entry.end() && name->is_string()) names.insert(name->get<std::string>());
  }
  return names;
}

asio::awaitable<bool> check_interfaces_came_online(std::shared_ptr<RuntimeState> state) {
  const auto offline = offline_in_snapshot(*state);
  if (offline.empty()) co_return false;
  auto instance = running_instance(*state);
  if (!instance) co_return false;
  auto answer = co_await ask_transport(state, std::move(instance), rt::request::GetInterfaceStats{});
  const auto* stats = answer ? std::get_if<rt::response::InterfaceStats>(&*answer) : nullptr;
  if (!stats) co_return false;
  for (const auto& row : stats->rows) {
    if (!row.online || !offline.contains(row.name)) continue;
    state->state_task_wake.notify_one();
    co_return true;
  }
  co_return false;
}

asio::awaitable<void> run_online_watch(std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown) {
  auto& timers = state->timers;
  for (;;) {
    auto event = co_await base::select(base::on_shutdown(shutdown),
                                       base::at_deadline(timers, timers.now() + kOnlineWatchPeriod));
    if (event.index() == 0) co_return;
    (void)co_await check_interfaces_came_online(state);
  }
}

}  // namespace corvanta::runtime
