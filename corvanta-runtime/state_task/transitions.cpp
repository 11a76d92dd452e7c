#include "corvanta-runtime/state_task/transitions.hpp"

#include <chrono>
#include <cmath>
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/blocking_pool.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/announce/send.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/direct.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {
namespace {

uint64_t whole_seconds(const RuntimeState& state) {
  const double now = state.clock->now_timestamp();
  return now > 0 ? static_cast<uint64_t>(std::floor(now)) : 0;
}

bool log_on(const RuntimeState& state) { return state.network_log_enabled.load(std::memory_order_relaxed); }

std::string text_or(const nlohmann::json& object, const char* key, std::string fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

bool bool_or_false(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

uint64_t unsigned_or_zero(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// Consumes a fresh restart mark of `name`; stale marks of every interface go too.
bool take_restart_mark(RuntimeState& state, const std::string& name, base::MonoInstant now) {
  std::lock_guard lock(state.interface_restart_marks.mutex);
  auto& marks = state.interface_restart_marks.value;
  std::erase_if(marks, [&](const auto& mark) { return now - mark.second > kRestartMarkLifetime; });
  return marks.erase(name) > 0;
}

// A first connect early in the task is covered by the start-up announce. A reconnect always
// gets its announce, later when the last one is too recent: a hub that came back knowing no
// path (or paths bound to connections that are gone) reaches this client only through it, and
// the periodic announce may be half an hour away.
void decide_reannounce(const std::shared_ptr<RuntimeState>& state, const std::string& name, uint64_t seconds,
                       InterfaceTracker& tracker) {
  const base::MonoInstant now = state->timers.now();
  if (take_restart_mark(*state, name, now)) {
    tracker.last_reannounce_at = now;
    BASE_LOG(info, kRuntimeLogTarget, "interface re-announce suppressed after config restart", {"interface", name});
    record_event(*state, nlohmann::json{{"timestamp", seconds},
                                        {"category", "system"},
                                        {"message", "Skipped re-announce after " + name + " restarted"}});
    if (log_on(*state)) {
      emit_network_event(*state, "announce", "Skipped re-announce after interface restarted", name, "detailed");
    }
    return;
  }
  if (state->auto_announce_interval.borrow() == 0) return;
  const bool reconnect = tracker.connected_before.contains(name);
  const base::MonoInstant since =
      tracker.last_reannounce_at.value_or(reconnect ? now - kReannounceSpacing : tracker.started);
  const base::MonoInstant due = since + kReannounceSpacing;
  if (due <= now) {
    tracker.last_reannounce_at = now;
    base::spawn(state->executor, reannounce_after_connect(state), "re-announce after connect");
    return;
  }
  // A first connect is left to the start-up announce; a reconnect's announce is deferred, once.
  if (!reconnect || *tracker.last_reannounce_at > now) return;
  tracker.last_reannounce_at = due;
  base::spawn(state->executor, reannounce_after_connect(state, due - now), "re-announce after connect");
}

// The Direct links of the messenger ran over the connection that was lost; off the runtime
// threads, since the manager's lock may be held by a tick.
asio::awaitable<void> restart_links_after_reconnect(std::shared_ptr<RuntimeState> state) {
  auto restart = [state] {
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value) restart_direct_links_after_reconnect(*state->lxmf.value);
  };
  (void)co_await base::run_blocking(state->blocking, std::move(restart));
  state->tick_wakeup.notify_one();
}

}  // namespace

void apply_interface_transitions(std::shared_ptr<RuntimeState> state, const nlohmann::json& interface_stats,
                                 InterfaceTracker& tracker) {
  const auto list = interface_stats.find("interfaces");
  if (list == interface_stats.end() || !list->is_array()) return;
  const uint64_t seconds = whole_seconds(*state);
  std::set<std::string> listed;
  for (const auto& object : *list) {
    if (!object.is_object()) continue;
    const std::string name = text_or(object, "name", "unknown");
    listed.insert(name);
    const bool online = bool_or_false(object, "online");
    const bool burst = bool_or_false(object, "burst_active");
    const uint64_t held = unsigned_or_zero(object, "held_announces");

    const auto seen_online = tracker.online.find(name);
    if (seen_online == tracker.online.end() || seen_online->second != online) {
      const std::string message = name + (online ? " connected" : " disconnected");
      record_event(*state, nlohmann::json{{"timestamp", seconds}, {"category", "interface"}, {"message", message}});
      if (log_on(*state)) {
        emit_network_event(*state, "interface", message, name, online ? "standard" : "essential");
      }
      if (online && !name.empty()) decide_reannounce(state, name, seconds, tracker);
      if (online && tracker.connected_before.contains(name)) {
        base::spawn(state->executor, restart_links_after_reconnect(state), "Direct links after reconnect");
      }
    }
    if (online) tracker.connected_before.insert(name);

    const auto seen_burst = tracker.burst.find(name);
    if (seen_burst != tracker.burst.end() && seen_burst->second != burst && log_on(*state)) {
      const std::string message =
          name + (burst ? " ingress burst active; passive announces may be held" : " ingress burst cleared");
      emit_network_event(*state, "announce", message, name, "standard");
    }

    const auto seen_held = tracker.held.find(name);
    if (held > 0 && (seen_held == tracker.held.end() || seen_held->second == 0) && log_on(*state)) {
      const std::string message = name + " holding " + std::to_string(held) + " passive announce" +
                                  (held == 1 ? "" : "s") + " during ingress burst";
      emit_network_event(*state, "announce", message, name, "standard");
    }

    tracker.online[name] = online;
    tracker.burst[name] = burst;
    tracker.held[name] = held;
  }
  // A pass whose query failed lists nothing; it is no news that the interfaces went.
  if (!listed.empty()) tracker.forget_unlisted(listed);
}

void InterfaceTracker::forget_unlisted(const std::set<std::string>& listed) {
  const auto gone = [&listed](const auto& entry) { return !listed.contains(entry.first); };
  std::erase_if(online, gone);
  std::erase_if(burst, gone);
  std::erase_if(held, gone);
  std::erase_if(connected_before, [&listed](const std::string& name) { return !listed.contains(name); });
}

asio::awaitable<void> reannounce_after_connect(std::shared_ptr<RuntimeState> state, base::MonoDuration later) {
  auto wait = sleep_within_run(state, kReannounceDelay + later);
  const bool passed = co_await std::move(wait);
  if (!passed) co_return;
  (void)co_await send_announces(state, true);
  const std::string message = "Re-announced after interface connected";
  record_event(*state, nlohmann::json{{"timestamp", whole_seconds(*state)}, {"category", "system"}, {"message", message}});
  if (log_on(*state)) emit_network_event(*state, "announce", message, "", "detailed");
}

}  // namespace corvanta::runtime
