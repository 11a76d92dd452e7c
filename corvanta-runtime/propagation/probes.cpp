#include "corvanta-runtime/propagation/probes.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/propagation/choice.hpp"
#include "corvanta-runtime/propagation/status.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-transport/local_query.hpp"
#include "rns-transport/rpc.hpp"
#include "rns-transport/transport_client.hpp"

namespace corvanta::runtime {
namespace {

namespace rt = rns::transport;

constexpr auto kRefreshThrottle = std::chrono::seconds(10);
constexpr auto kRecheckDelay = std::chrono::seconds(4);

asio::awaitable<std::optional<rt::RpcResponse>> ask_transport(std::shared_ptr<RuntimeState> state,
                                                              rt::RpcRequest request) {
  auto inbox = running_transport_inbox(*state);
  if (!inbox) co_return std::nullopt;
  auto answer = rt::query_local_transport(std::move(*inbox), std::move(request), state->clock, state->timers);
  co_return co_await std::move(answer);
}

// Usable discovered nodes, by hash; asked for in a user refresh outside Auto with favor-static.
std::vector<base::Hash16> usable_discovered_nodes(RuntimeState& state, double now) {
  const auto list = static_node_list();
  std::vector<base::Hash16> out;
  std::lock_guard lock(state.discovered_propagation_nodes.mutex);
  for (const auto& [key, record] : state.discovered_propagation_nodes.value) {
    if (!record.is_object()) continue;
    const auto hash = node_key_hash(key);
    if (!hash || is_static_record(*list, *hash, record)) continue;
    const bool usable = record_text_is(record, "node_state", "known") || record_text_is(record, "node_state", "enabled");
    const auto seen = record_number(record, "last_seen");
    if (usable && seen && *seen > 0.0 && now - *seen < kNodeFreshSeconds) out.push_back(*hash);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The user refresh throttle: false when the last one started less than 10 s ago.
bool take_refresh_slot(RuntimeState& state) {
  const auto now = state.clock->now_mono();
  std::lock_guard lock(state.last_refresh_at.mutex);
  auto& last = state.last_refresh_at.value;
  if (last && (now < *last || now - *last < kRefreshThrottle)) return false;
  last = now;
  return true;
}

asio::awaitable<void> send_path_requests(rt::TransportInbox inbox, std::vector<base::Hash16> nodes) {
  const rt::TransportClient client(std::move(inbox));
  for (const auto& node : nodes) {
    auto sent = client.request_path(node);
    (void)co_await std::move(sent);
  }
}

}  // namespace

asio::awaitable<PathSnapshot> snapshot_reachable_destinations(std::shared_ptr<RuntimeState> state) {
  const double start = propagation_now(*state);
  PathSnapshot out;
  auto table_answer = co_await ask_transport(state, rt::request::GetPathTable{});
  const auto* table = table_answer ? std::get_if<rt::response::PathTable>(&*table_answer) : nullptr;
  if (!table) co_return out;
  auto stats_answer = co_await ask_transport(state, rt::request::GetInterfaceStats{});
  std::optional<std::unordered_map<std::string, bool>> online;
  if (const auto* stats = stats_answer ? std::get_if<rt::response::InterfaceStats>(&*stats_answer) : nullptr) {
    online.emplace();
    bool any = false;
    for (const auto& row : stats->rows) {
      (*online)[row.name] = row.online;
      any = any || row.online;
    }
    if (!any) {
      out.kind = PathSnapshot::Kind::Offline;
      co_return out;
    }
  }
  out.kind = PathSnapshot::Kind::Reachable;
  for (const auto& row : table->rows) {
    if (!(row.expires > start)) continue;
    if (online) {
      auto it = online->find(row.interface);
      if (it != online->end() && !it->second) continue;
    }
    out.reachable.insert(row.hash);
  }
  co_return out;
}

asio::awaitable<bool> any_interface_online_now(std::shared_ptr<RuntimeState> state) {
  auto answer = co_await ask_transport(state, rt::request::GetInterfaceStats{});
  const auto* stats = answer ? std::get_if<rt::response::InterfaceStats>(&*answer) : nullptr;
  if (!stats) co_return false;
  co_return std::any_of(stats->rows.begin(), stats->rows.end(), [](const auto& row) { return row.online; });
}

asio::awaitable<void> request_relay_path(std::shared_ptr<RuntimeState> state, base::Hash16 node) {
  auto inbox = running_transport_inbox(*state);
  if (!inbox) co_return;
  co_await send_path_requests(std::move(*inbox), std::vector<base::Hash16>(1, node));
}

void expire_static_probes(RuntimeState& state, double now) {
  const auto list = static_node_list();
  std::lock_guard lock(state.discovered_propagation_nodes.mutex);
  for (auto& [key, record] : state.discovered_propagation_nodes.value) {
    if (!record.is_object()) continue;
    const auto hash = node_key_hash(key);
    if (!hash || !is_static_record(*list, *hash, record)) continue;
    if (!record_text_is(record, "static_status", "probing")) continue;
    const auto probe = record_number(record, "last_probe");
    if (!probe || !(now - *probe > kStaticProbeTimeoutSeconds)) continue;
    const uint64_t count = next_failure_count(record);
    record["failure_count"] = count;
    record["static_status"] = "failed";
    record["path_status"] = "missing";
    record["backoff_until"] = record_time(failure_backoff_until(now, count));
    record["last_failure_reason"] = std::string(kReasonPathProbeTimeout);
  }
}

std::vector<base::Hash16> select_static_probe_targets(RuntimeState& state, const PropagationModeSetting& mode,
                                                      bool user_requested, double now) {
  if (mode.mode == PropagationMode::Off) return {};
  const bool one_at_a_time = mode.auto_with_favor_static();
  size_t limit = 0;
  if (user_requested) limit = one_at_a_time ? 1 : 10;
  else limit = mode.favor_static ? 1 : 0;
  if (limit == 0) return {};
  expire_static_probes(state, now);

  const auto list = static_node_list();
  std::vector<base::Hash16> kept;
  {
    std::lock_guard lock(state.discovered_propagation_nodes.mutex);
    auto& nodes = state.discovered_propagation_nodes.value;
    for (const auto& node : list->nodes) seed_static_node_status(nodes, node);
    std::vector<std::pair<base::Hash16, const nlohmann::json*>> candidates;
    NodeHashSet seen;
    for (const auto& node : list->nodes) {
      if (!seen.insert(node.hash).second) continue;
      candidates.emplace_back(node.hash, &nodes.at(base::to_hex(node.hash)));
    }
    for (const auto& [key, record] : nodes) {
      if (!record.is_object() || !record.contains("static") || record["static"] != true) continue;
      const auto hash = node_key_hash(key);
      if (hash && seen.insert(*hash).second) candidates.emplace_back(*hash, &record);
    }
    const auto probing_now = [&](const nlohmann::json& record) {
      const auto probe = record_number(record, "last_probe");
      return record_text_is(record, "static_status", "probing") && probe && now - *probe <= kStaticProbeTimeoutSeconds;
    };
    if (one_at_a_time &&
        std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c.second->is_object() && probing_now(*c.second); }))
      return {};
    for (const auto& [hash, record_ptr] : candidates) {
      const auto& record = *record_ptr;
      if (!record.is_object()) continue;
      if (relay_record_eligible(record, true, now)) continue;
      if (const auto probe = record_number(record, "last_probe"); probe && now - *probe < kStaticProbeSpacingSeconds)
        continue;
      if (!user_requested) {
        if (const auto backoff = record_number(record, "backoff_until"); backoff && *backoff > now) continue;
      }
      kept.push_back(hash);
    }
  }
  std::sort(kept.begin(), kept.end(), [&](const base::Hash16& a, const base::Hash16& b) {
    return std::make_tuple(list->priority_of(a), a) < std::make_tuple(list->priority_of(b), b);
  });
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

void mark_static_probes_started(RuntimeState& state, std::span<const base::Hash16> nodes, double now) {
  std::lock_guard lock(state.discovered_propagation_nodes.mutex);
  auto& map = state.discovered_propagation_nodes.value;
  for (const auto& hash : nodes) {
    const std::string key = base::to_hex(hash);
    auto [it, created] = map.try_emplace(key);
    if (created) {
      it->second = nlohmann::json{{"hash", key},
                                  {"display_name", "Corvanta inbox " + key.substr(0, 8)},
                                  {"hops", nullptr},
                                  {"last_seen", 0.0},
                                  {"node_state", "bootstrap"},
                                  {"static_status", "unknown"},
                                  {"path_status", "unknown"},
                                  {"transaction_status", "unknown"},
                                  {"static", true}};
    }
    auto& record = it->second;
    if (!record.is_object()) continue;
    record["static_status"] = "probing";
    record["path_status"] = "probing";
    record["last_probe"] = record_time(now);
    if (!record.contains("failure_count")) record["failure_count"] = 0;
    record["static"] = true;
  }
}

asio::awaitable<RefreshOutcome> run_propagation_refresh(std::shared_ptr<RuntimeState> state, bool automatic) {
  const auto settings = co_await load_propagation_settings(state);
  const auto& mode = settings.mode;
  if (mode.mode == PropagationMode::Off) co_return RefreshOutcome{};
  if (!automatic && !take_refresh_slot(*state)) co_return RefreshOutcome{RefreshOutcome::Kind::Throttled, 0};
  auto inbox = running_transport_inbox(*state);
  if (!inbox) co_return RefreshOutcome{RefreshOutcome::Kind::Offline, 0};
  if (!co_await any_interface_online_now(state)) co_return RefreshOutcome{RefreshOutcome::Kind::Offline, 0};

  const double now = propagation_now(*state);
  const auto static_targets = select_static_probe_targets(*state, mode, !automatic, now);
  auto targets = static_targets;
  if (!automatic && !mode.auto_with_favor_static()) {
    for (const auto& hash : usable_discovered_nodes(*state, now)) {
      if (std::find(targets.begin(), targets.end(), hash) == targets.end()) targets.push_back(hash);
    }
  }
  if (targets.empty()) co_return RefreshOutcome{};
  mark_static_probes_started(*state, static_targets, now);
  const size_t count = targets.size();
  state->emitter->emit("propagation_refresh_started", nlohmann::json{{"count", count}});
  co_await send_path_requests(std::move(*inbox), std::move(targets));
  spawn_delayed_auto_relay_check(state);
  co_return RefreshOutcome{RefreshOutcome::Kind::Sent, count};
}

asio::awaitable<void> delayed_auto_relay_check(std::shared_ptr<RuntimeState> state) {
  auto wait = sleep_within_run(state, kRecheckDelay);
  const bool passed = co_await std::move(wait);
  if (!passed) co_return;
  co_await auto_relay_recheck(state);
}

void spawn_delayed_auto_relay_check(const std::shared_ptr<RuntimeState>& state) {
  base::spawn(state->executor, delayed_auto_relay_check(state), "delayed auto relay check");
}

asio::awaitable<void> auto_relay_recheck(std::shared_ptr<RuntimeState> state) {
  const auto settings = co_await load_propagation_settings(state);
  if (settings.mode.mode != PropagationMode::Auto) co_return co_await emit_propagation_update(state);
  auto snapshot = co_await snapshot_reachable_destinations(state);
  if (snapshot.kind != PathSnapshot::Kind::Reachable) co_return co_await emit_propagation_update(state);
  mark_reachable_static_nodes(*state, snapshot.reachable);
  const auto current = applied_relay(*state);
  const auto choice = choose_reachable_propagation_node(*state, settings.mode.favor_static, snapshot.reachable);
  if (!choice || choice == current || auto_relay_change_deferred(*state, choice))
    co_return co_await emit_propagation_update(state);
  co_await apply_auto_propagation_selection(state, *choice);
}

asio::awaitable<Reselection> reselect_reachable_relay(std::shared_ptr<RuntimeState> state, bool favor_static,
                                                      NodeHashSet reachable) {
  mark_reachable_static_nodes(*state, reachable);
  const auto choice = choose_reachable_propagation_node(*state, favor_static, reachable);
  if (!choice) co_return Reselection{};
  if (auto_relay_change_deferred(*state, choice)) {
    co_await emit_propagation_update(state);
    co_return Reselection{};
  }
  co_await apply_auto_propagation_selection(state, *choice);
  co_return Reselection{true, choice};
}

asio::awaitable<void> check_active_propagation_relay(std::shared_ptr<RuntimeState> state) {
  const auto settings = co_await load_propagation_settings(state);
  if (settings.mode.mode != PropagationMode::Auto) co_return;
  const auto current = applied_relay(*state);
  if (!current) co_return;
  auto snapshot = co_await snapshot_reachable_destinations(state);
  // An offline network does not count against the relay.
  if (snapshot.kind != PathSnapshot::Kind::Reachable) co_return;
  mark_reachable_static_nodes(*state, snapshot.reachable);
  const auto choice = choose_reachable_propagation_node(*state, settings.mode.favor_static, snapshot.reachable);
  if (choice && *choice != *current) {
    if (auto_relay_change_deferred(*state, choice)) co_await emit_propagation_update(state);
    else co_await apply_auto_propagation_selection(state, *choice);
    co_return;
  }
  if (snapshot.reachable.contains(*current)) {
    mark_propagation_node_reachable(*state, *current);
    co_return;
  }
  record_propagation_failure(*state, *current, kReasonRelayPathMissing);
  co_await request_relay_path(state, *current);
  auto reselected = co_await reselect_reachable_relay(state, settings.mode.favor_static, snapshot.reachable);
  if (reselected.applied) co_return;
  // The relay stays while a propagated send still needs it.
  if (auto_relay_change_deferred(*state, std::nullopt)) co_await emit_propagation_update(state);
  else co_await clear_auto_propagation_relay(state);
}

asio::awaitable<RelayReadiness> ensure_propagation_relay_ready(std::shared_ptr<RuntimeState> state) {
  const auto settings = co_await load_propagation_settings(state);
  const auto mode = settings.mode.mode;
  if (mode == PropagationMode::Off) co_return RelayReadiness::Unavailable;
  if (mode == PropagationMode::Manual) {
    const auto node = active_propagation_node(*state);
    if (!node) co_return RelayReadiness::Unavailable;
    auto snapshot = co_await snapshot_reachable_destinations(state);
    if (snapshot.kind == PathSnapshot::Kind::Offline) co_return RelayReadiness::Offline;
    if (snapshot.kind == PathSnapshot::Kind::Unavailable) co_return RelayReadiness::Waiting;
    if (snapshot.reachable.contains(*node)) co_return co_await await_relay_metadata(state, *node);
    co_await request_relay_path(state, *node);
    co_return RelayReadiness::Waiting;
  }

  auto snapshot = co_await snapshot_reachable_destinations(state);
  if (snapshot.kind == PathSnapshot::Kind::Unavailable) co_return RelayReadiness::Waiting;
  if (snapshot.kind == PathSnapshot::Kind::Offline) co_return RelayReadiness::Offline;
  mark_reachable_static_nodes(*state, snapshot.reachable);
  const auto current = applied_relay(*state);
  const auto choice = choose_reachable_propagation_node(*state, settings.mode.favor_static, snapshot.reachable);
  if (choice && (!current || *choice != *current)) {
    if (auto_relay_change_deferred(*state, choice)) {
      if (!current) co_return RelayReadiness::Waiting;
      co_await request_relay_path(state, *current);
      co_return co_await await_relay_metadata(state, *current);
    }
    co_await apply_auto_propagation_selection(state, *choice);
    mark_propagation_node_reachable(*state, *choice);
    co_return co_await await_relay_metadata(state, *choice);
  }
  if (current) {
    if (snapshot.reachable.contains(*current)) {
      mark_propagation_node_reachable(*state, *current);
      co_return co_await await_relay_metadata(state, *current);
    }
    record_propagation_failure(*state, *current, kReasonRelayPathMissing);
    co_await request_relay_path(state, *current);
  }
  auto reselected = co_await reselect_reachable_relay(state, settings.mode.favor_static, snapshot.reachable);
  if (reselected.applied && reselected.node) {
    mark_propagation_node_reachable(*state, *reselected.node);
    co_return co_await await_relay_metadata(state, *reselected.node);
  }
  (void)co_await run_propagation_refresh(state, true);
  if (auto_relay_change_deferred(*state, std::nullopt)) co_await emit_propagation_update(state);
  else co_await clear_auto_propagation_relay(state);
  co_return RelayReadiness::Waiting;
}

asio::awaitable<RelayReadiness> await_relay_metadata(std::shared_ptr<RuntimeState> state, base::Hash16 node) {
  if (relay_metadata_known(*state, node)) co_return RelayReadiness::Ready;
  co_await request_relay_path(state, node);
  BASE_LOG(info, kPropagationLogTarget,
           "Offline Inbox path is reachable, waiting for LXMF propagation identity/stamp metadata",
           {"node", base::to_hex(node)});
  co_return RelayReadiness::Waiting;
}

bool relay_metadata_known(RuntimeState& state, const base::Hash16& node) {
  std::lock_guard lock(state.lxmf.mutex);
  return state.lxmf.value && identity_and_stamp_cost_known(*state.lxmf.value, node);
}

std::optional<base::Hash16> active_propagation_node(RuntimeState& state) {
  std::lock_guard lock(state.lxmf.mutex);
  if (!state.lxmf.value) return std::nullopt;
  return state.lxmf.value->propagation_node;
}

}  // namespace corvanta::runtime
