/*
 * Picks a relay from the discovered node records and moves the runtime onto it. A choice copies
 * the eligible records out of the node map under its mutex, drops nodes that failed repeatedly,
 * ranks the rest and returns the first hash; it changes no state. Applying or clearing is a
 * separate step that updates the LXMF manager, then auto_active_node, then emits the update, in
 * that order. Callers ask auto_relay_change_deferred before a change, since it does not block one
 * by itself. Records are loose JSON, so the small readers at the top turn missing or mistyped
 * fields into fixed answers.
 */
#include "corvanta-runtime/propagation/choice.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "corvanta-runtime/lxmf/offline_inbox_settings.hpp"
#include "corvanta-runtime/propagation/status.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/message.hpp"

namespace corvanta::runtime {
namespace {

// is_number_integer is true for signed and unsigned values alike. Unsigned ones are accepted
// before the int64_t read, which would turn a value such as UINT64_MAX negative.
bool non_negative_integer(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return false;
  return it->is_number_unsigned() || it->get<int64_t>() >= 0;
}

std::string text_at(const nlohmann::json& record, const char* key, std::string fallback = {}) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// The limit itself is already stale: with 172800 seconds, a node seen 172799 seconds ago is fresh
// and one seen 172800 ago is not. A time ahead of `now` gives a negative age and counts as fresh.
bool last_seen_fresh(const nlohmann::json& record, double now) {
  const auto seen = record_number(record, "last_seen");
  return seen && *seen > 0.0 && now - *seen < kNodeFreshSeconds;
}

// A missing or mistyped state reads as empty text and is refused.
bool usable_state(const nlohmann::json& record) {
  const auto state = text_at(record, "node_state");
  return state == "known" || state == "enabled";
}

bool ready_for_selection(const nlohmann::json& record, double now) {
  // The back-off ends at the very moment it names, since `now` equal to it passes. A value that is
  // not a number is ignored.
  if (const auto backoff = record_number(record, "backoff_until"); backoff && now < *backoff) return false;
  // A record without a path status is not held back: it reads "unknown", which is none of the
  // refused texts.
  const auto path = text_at(record, "path_status", "unknown");
  return path != "failed" && path != "missing" && path != "probing";
}

// Unreadable or negative hops give 255, the worst rank, so the node stays eligible but comes late.
// The limit is applied before narrowing: 100000 becomes 255, where a bare cast to a byte would
// give 160.
uint8_t record_hops(const nlohmann::json& record) {
  auto it = record.find("hops");
  if (it == record.end() || !it->is_number_integer()) return 255;
  if (it->is_number_unsigned()) return static_cast<uint8_t>(std::min<uint64_t>(it->get<uint64_t>(), 255));
  const auto hops = it->get<int64_t>();
  return hops < 0 ? 255 : static_cast<uint8_t>(std::min<int64_t>(hops, 255));
}

// The shared body of both choices; a null `only` means no restriction, while an empty set admits
// no node.
std::optional<base::Hash16> choose(RuntimeState& state, bool favor_static, const NodeHashSet* only) {
  const double now = propagation_now(state);
  const auto list = static_node_list();
  std::vector<RelayCandidate> candidates;
  {
    // The candidates are copies, so the map's mutex is released before the failure windows are
    // locked and the two are not held together.
    std::lock_guard lock(state.discovered_propagation_nodes.mutex);
    candidates = relay_candidates(state.discovered_propagation_nodes.value, *list, favor_static, now, only);
  }
  {
    constexpr auto kWindow = std::chrono::seconds(1800);
    const auto mono = state.clock->now_mono();
    std::lock_guard lock(state.relay_failure_windows.mutex);
    const auto& windows = state.relay_failure_windows.value;
    // Both conditions must hold: three failures with the last one 10 minutes ago keep a node out,
    // and at 30 minutes it may be chosen again even though its count is still 3.
    std::erase_if(candidates, [&](const RelayCandidate& c) {
      auto it = windows.find(c.hash);
      // A failure stamped in the future counts as recent.
      return it != windows.end() && it->second.count >= 3 && mono - it->second.last_failure < kWindow;
    });
  }
  // front() on an empty vector is undefined, so this return has to come first.
  if (candidates.empty()) return std::nullopt;
  rank_relay_candidates(candidates, favor_static);
  return candidates.front().hash;
}

}  // namespace

bool relay_record_eligible(const nlohmann::json& record, bool is_static, double now) {
  if (!record.is_object()) return false;
  if (!usable_state(record) || !non_negative_integer(record, "stamp_cost") || !ready_for_selection(record, now))
    return false;
  // A static node can qualify without having been heard lately when its status is "reachable"; a
  // discovered node has no such alternative.
  if (is_static) return text_at(record, "static_status") == "reachable" || last_seen_fresh(record, now);
  return last_seen_fresh(record, now);
}

std::vector<RelayCandidate> relay_candidates(const std::map<std::string, nlohmann::json>& nodes,
                                             const StaticNodeList& list, bool favor_static, double now,
                                             const NodeHashSet* only) {
  std::vector<RelayCandidate> out;
  for (const auto& [key, record] : nodes) {
    if (!record.is_object()) continue;
    const auto hash = node_key_hash(key);
    if (!hash || (only && !only->contains(*hash))) continue;
    const bool is_static = is_static_record(list, *hash, record);
    if (!relay_record_eligible(record, is_static, now)) continue;
    // Without favor-static each candidate gets the same priority, so hops decide next. A static
    // node with 6 hops then loses to one with 1 hop whatever the list says.
    const uint16_t priority = is_static && favor_static ? list.priority_of(*hash) : db::kDefaultStaticNodePriority;
    out.push_back({priority, static_cast<uint8_t>(is_static ? 1 : 0), record_hops(record), *hash});
  }
  return out;
}

// The smallest tuple wins. With favor-static a static node ranks 0 and a discovered one 1, so a
// static node 5 hops away still beats a discovered one at 1 hop. The hash comes last and settles
// ties, so the result does not depend on the input order.
void rank_relay_candidates(std::vector<RelayCandidate>& candidates, bool favor_static) {
  std::sort(candidates.begin(), candidates.end(), [favor_static](const RelayCandidate& a, const RelayCandidate& b) {
    // Static first: the flag is 1 for static, so compare it reversed.
    const int a_rank = favor_static ? 1 - a.is_static : 0;
    const int b_rank = favor_static ? 1 - b.is_static : 0;
    return std::tie(a_rank, a.priority, a.hops, a.hash) < std::tie(b_rank, b.priority, b.hops, b.hash);
  });
}

std::optional<base::Hash16> choose_auto_propagation_node(RuntimeState& state, bool favor_static) {
  return choose(state, favor_static, nullptr);
}

std::optional<base::Hash16> choose_reachable_propagation_node(RuntimeState& state, bool favor_static,
                                                              const NodeHashSet& reachable) {
  return choose(state, favor_static, &reachable);
}

asio::awaitable<void> apply_auto_propagation_selection(std::shared_ptr<RuntimeState> state, base::Hash16 node) {
  // Runs on the blocking pool, so waiting for the manager's mutex does not stall the coroutine's
  // thread. The captured shared_ptr keeps the state alive until the job is done. With no manager
  // the job does nothing, and the relay is still recorded below.
  auto restart = [state, node] {
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value) restart_propagation_client(*state->lxmf.value, node);
  };
  (void)co_await base::run_blocking(state->blocking, std::move(restart));
  {
    // The block ends the lock before the next co_await; a lock held across a suspension would stay
    // held while other tasks run.
    std::unique_lock lock(state->auto_active_node.mutex);
    state->auto_active_node.value = node;
  }
  // Comes after the assignment so that the update reports the new relay.
  co_await emit_propagation_update(state);
  BASE_LOG(info, kPropagationLogTarget, "auto-selected propagation node", {"node", base::to_hex(node)});
}

asio::awaitable<void> clear_auto_propagation_relay(std::shared_ptr<RuntimeState> state) {
  auto restart = [state] {
    std::lock_guard lock(state->lxmf.mutex);
    // An empty node tells the manager to go on without a relay; the steps otherwise match those of
    // applying one.
    if (state->lxmf.value) restart_propagation_client(*state->lxmf.value, std::nullopt);
  };
  (void)co_await base::run_blocking(state->blocking, std::move(restart));
  {
    std::unique_lock lock(state->auto_active_node.mutex);
    state->auto_active_node.value.reset();
  }
  co_await emit_propagation_update(state);
}

// Looks through the manager's and the router's queues under one lock, so a message moving between
// them cannot be missed. The pending and deferred-stamp queues also hold other delivery methods
// and are filtered; the remaining two count as soon as they are not empty.
bool propagated_send_in_flight(RuntimeState& state) {
  std::lock_guard lock(state.lxmf.mutex);
  if (!state.lxmf.value) return false;
  const auto& manager = *state.lxmf.value;
  if (!manager.propagated_in_flight.empty()) return true;
  const auto propagated = [](const lxmf::LxmfMessage& m) { return m.method == lxmf::DeliveryMethod::Propagated; };
  const auto& router = manager.router;
  if (std::any_of(router.pending_outbound.begin(), router.pending_outbound.end(), propagated)) return true;
  if (std::any_of(router.deferred_stamps.begin(), router.deferred_stamps.end(),
                  [&](const auto& entry) { return propagated(entry.second); }))
    return true;
  return !router.deferred_propagation_stamps.empty();
}

// Cheap checks come first, so the manager is locked only for a real change. An empty `next` with a
// relay applied is a change too, as it would remove that relay.
bool auto_relay_change_deferred(RuntimeState& state, const std::optional<base::Hash16>& next) {
  const auto current = applied_relay(state);
  if (!current) return false;
  if (next && *next == *current) return false;
  if (!propagated_send_in_flight(state)) return false;
  if (next) {
    BASE_LOG(info, kPropagationLogTarget, "deferred auto propagation relay change until pending propagated send finishes",
             {"current", base::to_hex(*current)}, {"next", base::to_hex(*next)});
  } else {
    BASE_LOG(info, kPropagationLogTarget, "deferred auto propagation relay change until pending propagated send finishes",
             {"current", base::to_hex(*current)});
  }
  return true;
}

// Works in two passes, by age and then by count. The caller must hold the mutex that guards
// `nodes`. Static here means the record's own boolean "static" flag; the static node list is not
// consulted.
void prune_propagation_node_map(std::map<std::string, nlohmann::json>& nodes, double now) {
  const auto is_static = [](const nlohmann::json& record) {
    if (!record.is_object()) return false;
    auto it = record.find("static");
    return it != record.end() && it->is_boolean() && it->get<bool>();
  };
  const auto last_seen = [](const nlohmann::json& record) -> std::optional<double> {
    return record.is_object() ? record_number(record, "last_seen") : std::nullopt;
  };
  std::erase_if(nodes, [&](const auto& entry) {
    if (is_static(entry.second)) return false;
    const auto seen = last_seen(entry.second);
    // Written as !(x > 0.0) so that NaN is dropped along with zero and negative times.
    return !seen || !(*seen > 0.0) || now - *seen >= kNodeFreshSeconds;
  });
  if (nodes.size() <= kMaxPropagationNodeRecords) return;
  struct Age {
    bool is_static;
    uint64_t seen;
    std::map<std::string, nlohmann::json>::iterator it;
  };
  std::vector<Age> ages;
  ages.reserve(nodes.size());
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    const double seen = last_seen(it->second).value_or(0.0);
    uint64_t whole = 0;
    // Converting a double outside the range of uint64_t is undefined, so huge times are clamped
    // first. NaN fails both comparisons and stays 0, the oldest age.
    if (seen >= 18446744073709551615.0) whole = std::numeric_limits<uint64_t>::max();
    else if (seen > 0.0) whole = static_cast<uint64_t>(std::floor(seen));
    ages.push_back({is_static(it->second), whole, it});
  }
  const size_t excess = nodes.size() - kMaxPropagationNodeRecords;
  std::stable_sort(ages.begin(), ages.end(), [](const Age& a, const Age& b) {
    // false sorts before true, so discovered records go first, oldest first, and static ones are
    // reached only when those run out. Equal ages keep key order because the sort is stable.
    return std::tie(a.is_static, a.seen) < std::tie(b.is_static, b.seen);
  });
  // Erasing from a std::map leaves iterators to other entries valid, so the stored ones can be
  // used one after another.
  for (size_t i = 0; i < excess; ++i) nodes.erase(ages[i].it);
}

void prune_stale_propagation_nodes(RuntimeState& state) {
  const double now = propagation_now(state);
  std::lock_guard lock(state.discovered_propagation_nodes.mutex);
  prune_propagation_node_map(state.discovered_propagation_nodes.value, now);
}

}  // namespace corvanta::runtime
