#include "corvanta-runtime/state_task/transitions.hpp"

#include <chrono>
#include <cmath>
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/blocking_pool.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/announce/send.hpp"
#include "corvanta-runtime/announce/tasks.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/direct.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/state_task/stats.hpp"
#include "rns-transport/rpc.hpp"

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

// Whether some interface is online now: asked of the transport, since the snapshot may be a
// pass old and an announce sent into a connection that has just gone reaches no one. The
// snapshot answers when the transport does not (no snapshot counts as online).
asio::awaitable<bool> interface_online_now(std::shared_ptr<RuntimeState> state) {
  if (auto instance = running_instance(*state)) {
    auto asked = ask_transport(state, instance, rns::transport::request::GetInterfaceStats{});
    auto answer = co_await std::move(asked);
    const auto* rows = answer ? std::get_if<rns::transport::response::InterfaceStats>(&*answer) : nullptr;
    if (rows) {
      co_return std::any_of(rows->rows.begin(), rows->rows.end(), [](const auto& row) { return row.online; });
    }
  }
  co_return any_interface_online(*state) != false;
}

// An interface that came up after the last announce went out gets one of its own on it alone,
// unless an announce on every interface has reached it meanwhile.
asio::awaitable<void> announce_on_new_interface(std::shared_ptr<RuntimeState> state, std::string name, uint64_t id,
                                                uint64_t up_ms) {
  auto wait = sleep_within_run(state, kReannounceDelay);
  if (!co_await std::move(wait)) co_return;
  if (state->last_delivery_announce_ms.load(std::memory_order_relaxed) >= up_ms) co_return;
  BASE_LOG(info, kRuntimeLogTarget, "announcing on interface that came up after the last announce",
           {"interface", name});
  (void)co_await send_announces_on(state, id);
}

// A first connect before the start-up announce went out is left to it: it goes out on every
// interface online then. Any other connect gets its announce: on every interface at once when
// the last re-announce is 30 s old, else on that interface alone after the re-announce delay (a
// hub that came back knowing no path, or that dropped the paths bound to the connection that
// went, reaches this client only through it).
void decide_reannounce(const std::shared_ptr<RuntimeState>& state, const std::string& name, uint64_t seconds,
                       InterfaceTracker& tracker) {
  const base::MonoInstant now = state->timers.now();
  auto& ledger = *tracker.reannounce;
  if (take_restart_mark(*state, name, now)) {
    {
      std::lock_guard lock(ledger.mutex);
      ledger.last_at = now;
    }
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
  const uint64_t announced_ms = state->last_delivery_announce_ms.load(std::memory_order_relaxed);
  const bool left_to_startup = !reconnect && announced_ms == 0 && now - tracker.started < kStartupAnnounceDeadline;
  const auto on_this_interface = [&] {
    const auto id = tracker.interface_ids.find(name);
    if (left_to_startup || id == tracker.interface_ids.end()) return;
    const uint64_t up_ms = epoch_millis(state->clock->now_timestamp());
    base::spawn(state->executor, announce_on_new_interface(state, name, id->second, up_ms),
                "announce on new interface");
  };
  std::lock_guard lock(ledger.mutex);
  if (ledger.pending) {
    // A waiting re-announce may be most of the spacing away: the interface that came up gets its
    // own unless that one goes out first.
    on_this_interface();
    return;
  }
  const base::MonoInstant since = ledger.last_at.value_or(reconnect ? now - kReannounceSpacing : tracker.started);
  const base::MonoInstant due = since + kReannounceSpacing;
  if (due <= now) {
    ledger.pending = true;
    base::spawn(state->executor, reannounce_after_connect(state, tracker.reannounce), "re-announce after connect");
    return;
  }
  // Within the spacing the other interfaces wait, but a hub that dropped this client's paths
  // with its connection answers no path request for it until it hears it again: one announce
  // on this interface alone per connect, which the client's reconnect back-off bounds.
  on_this_interface();
}

// The Direct links, backchannels and paths that ran over the interface that came back (over
// any, without its id) are dead even now that it is back; off the runtime threads, since the
// manager's lock may be held by a tick.
asio::awaitable<void> restart_links_after_reconnect(std::shared_ptr<RuntimeState> state,
                                                    std::optional<uint64_t> interface_id) {
  auto restart = [state, interface_id] {
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value) restart_direct_links_after_reconnect(*state->lxmf.value, interface_id);
  };
  (void)co_await base::run_blocking(state->blocking, std::move(restart));
  state->tick_wakeup.notify_one();
}

// The links that ran over an interface that went down are given up at once: a resource waiting
// for its proof on one would otherwise hold its link's queue through all of its retries.
asio::awaitable<void> release_links_after_drop(std::shared_ptr<RuntimeState> state, uint64_t interface_id) {
  auto release = [state, interface_id] {
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value) release_direct_links_after_drop(*state->lxmf.value, interface_id);
  };
  (void)co_await base::run_blocking(state->blocking, std::move(release));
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
      const auto id = tracker.interface_ids.find(name);
      if (online && tracker.connected_before.contains(name)) {
        const std::optional<uint64_t> interface_id =
            id == tracker.interface_ids.end() ? std::nullopt : std::optional<uint64_t>(id->second);
        base::spawn(state->executor, restart_links_after_reconnect(state, interface_id),
                    "Direct links after reconnect");
      }
      if (!online && seen_online != tracker.online.end() && id != tracker.interface_ids.end()) {
        base::spawn(state->executor, release_links_after_drop(state, id->second), "Direct links after drop");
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

asio::awaitable<void> reannounce_after_connect(std::shared_ptr<RuntimeState> state,
                                               std::shared_ptr<ReannounceLedger> ledger, base::MonoDuration later) {
  const auto release = [&ledger] {
    std::lock_guard lock(ledger->mutex);
    ledger->pending = false;
  };
  auto wait = sleep_within_run(state, kReannounceDelay + later);
  if (!co_await std::move(wait)) {
    release();
    co_return;
  }
  // Skipped for want of an interface, it is not done: it waits for one, and the spacing counts
  // from when it goes out.
  bool waited = false;
  for (;;) {
    auto online = interface_online_now(state);
    if (co_await std::move(online)) break;
    if (!waited) BASE_LOG(warn, kRuntimeLogTarget, "announce skipped: no interfaces online");
    waited = true;
    auto poll = sleep_within_run(state, kReannounceOnlinePoll);
    if (!co_await std::move(poll)) {
      release();
      co_return;
    }
  }
  if (waited) {
    auto settle = sleep_within_run(state, kReannounceDelay);
    if (!co_await std::move(settle)) {
      release();
      co_return;
    }
  }
  const base::MonoInstant slot = state->timers.now() - kReannounceDelay;
  (void)co_await send_announces(state, false);
  {
    std::lock_guard lock(ledger->mutex);
    ledger->last_at = slot;
    ledger->pending = false;
  }
  const std::string message = "Re-announced after interface connected";
  record_event(*state, nlohmann::json{{"timestamp", whole_seconds(*state)}, {"category", "system"}, {"message", message}});
  if (log_on(*state)) emit_network_event(*state, "announce", message, "", "detailed");
}

}  // namespace corvanta::runtime
