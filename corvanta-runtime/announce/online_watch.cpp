/*
 * Compares two views of the interfaces: the cached snapshot, which says what was offline, and the
 * transport's live answer, which says what is online now. A name in both sets came back, and that
 * wakes the state task through `state_task_wake`. The loop then rereads only the snapshot until it
 * no longer lists those names offline, or until a deadline passes, before it queries the transport
 * again.
 */
#include "corvanta-runtime/announce/online_watch.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

#include "base/sync/select.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/state_task/stats.hpp"
#include "corvanta-runtime/state_task/task.hpp"
#include "rns-transport/rpc.hpp"

namespace corvanta::runtime {

namespace rt = rns::transport;

// Copies the names out under the shared lock, so callers can await without holding it. An entry
// whose "online" is missing or not a boolean counts as offline: {"name": "Hub"} yields Hub. An
// absent or oddly shaped document gives an empty set, which callers read as nothing offline.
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

namespace {

// The interfaces the snapshot lists offline that the transport reports online now.
asio::awaitable<std::set<std::string>> came_online(std::shared_ptr<RuntimeState> state) {
  std::set<std::string> back;
  // Taken before the query, so the answer is compared with the snapshot as it stood when the look
  // began.
  const auto offline = offline_in_snapshot(*state);
  if (offline.empty()) co_return back;
  auto instance = running_instance(*state);
  if (!instance) co_return back;
  auto answer = co_await ask_transport(state, std::move(instance), rt::request::GetInterfaceStats{});
  const auto* stats = answer ? std::get_if<rt::response::InterfaceStats>(&*answer) : nullptr;
  if (!stats) co_return back;
  for (const auto& row : stats->rows) {
    if (row.online && offline.contains(row.name)) back.insert(row.name);
  }
  co_return back;
}

// One name is enough: with `names` {A, B} and a snapshot that lists B and C offline, B keeps the
// retries going.
bool any_still_offline(const RuntimeState& state, const std::set<std::string>& names) {
  const auto offline = offline_in_snapshot(state);
  return std::any_of(names.begin(), names.end(), [&offline](const std::string& name) { return offline.contains(name); });
}

}  // namespace

asio::awaitable<bool> check_interfaces_came_online(std::shared_ptr<RuntimeState> state) {
  auto back = came_online(state);
  if ((co_await std::move(back)).empty()) co_return false;
  state->state_task_wake.notify_one();
  co_return true;
}

asio::awaitable<void> run_online_watch(std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown) {
  auto& timers = state->timers;
  std::set<std::string> waking;  // came online, not yet seen so by a published pass
  base::MonoInstant wake_until{};
  for (;;) {
    const auto wait = waking.empty() ? kOnlineWatchPeriod : kOnlineWakeRetry;
    // Shutdown is noticed only here; a look already under way finishes first.
    auto event = co_await base::select(base::on_shutdown(shutdown), base::at_deadline(timers, timers.now() + wait));
    if (event.index() == 0) co_return;
    if (!waking.empty()) {
      // A wake the state task ignored, too soon after its last pass, is asked again as soon as
      // the spacing allows, not a whole look later.
      if (timers.now() <= wake_until && any_still_offline(*state, waking)) {
        state->state_task_wake.notify_one();
        continue;
      }
      // Falls through to a fresh look in the same turn, so an interface still listed offline after
      // the deadline starts a new round of wakes.
      waking.clear();
    }
    auto back = came_online(state);
    waking = co_await std::move(back);
    if (waking.empty()) continue;
    state->state_task_wake.notify_one();
    wake_until = timers.now() + kStateWakeSpacing + kOnlineWakeRetry;
  }
}

}  // namespace corvanta::runtime
