/*
 * Turns the results of deposits and syncs into relay records, and keeps the applied relay usable
 * and, where the mode asks for it, static. Reported outcomes are recorded first and may then lead
 * to a new automatic choice. Housekeeping checks the relay's health and afterwards looks for a
 * better static node, at a limited rate. Before a download, a separate probe decides whether the
 * relay is ready or when to try again.
 */
#include "corvanta-runtime/propagation/upkeep.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "corvanta-runtime/propagation/choice.hpp"
#include "corvanta-runtime/propagation/probes.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {
namespace {

constexpr auto kStaticRelayProbeSpacing = std::chrono::seconds(45);

// The failures are taken by value so the coroutine frame owns them across the awaits. The message
// is only a view, so its text must outlive the call, as the literals passed below do.
asio::awaitable<void> process_failures(std::shared_ptr<RuntimeState> state, std::vector<PropagationFailure> failures,
                                       bool online, std::string_view offline_message) {
  for (const auto& failure : failures) {
    if (!online) {
      BASE_LOG(info, kPropagationLogTarget, offline_message, {"node", base::to_hex(failure.node)},
               {"reason", failure.reason});
      continue;
    }
    record_propagation_failure(*state, failure.node, failure.reason);
    // The failure is recorded first, so the check runs with it on record. It is awaited for each
    // failure in turn, since one check may already change the applied relay.
    co_await check_active_propagation_relay(state);
  }
}

// A relay already at the best static priority needs no better one.
bool relay_is_top_static(const StaticNodeList& list, const std::optional<base::Hash16>& relay) {
  // Past this line the list has at least one node, so the minimum below is a real priority.
  if (!relay || !list.contains(*relay)) return false;
  uint16_t lowest = UINT16_MAX;
  for (const auto& node : list.nodes) lowest = std::min(lowest, node.priority);
  // A lower number ranks higher and ties count as top. With priorities 0, 0 and 5, either node at
  // 0 passes and the one at 5 does not.
  return list.priority_of(*relay) == lowest;
}

bool take_static_probe_slot(RuntimeState& state) {
  const auto now = state.clock->now_mono();
  std::lock_guard lock(state.last_auto_probe_at.mutex);
  auto& last = state.last_auto_probe_at.value;
  // With a last probe at 100 s, 130 s is refused and 145 s is allowed. A refusal leaves the stored
  // time alone, so frequent calls cannot push the next slot back. A reading earlier than the
  // stored one is let through instead of blocking. Test and update share one lock, so two callers
  // cannot both take a slot.
  if (last && now >= *last && now - *last < kStaticRelayProbeSpacing) return false;
  last = now;
  return true;
}

asio::awaitable<void> prefer_static_relay(std::shared_ptr<RuntimeState> state, PropagationModeSetting mode) {
  const auto list = static_node_list();
  if (!mode.auto_with_favor_static() || list->nodes.empty()) co_return;
  if (relay_is_top_static(*list, applied_relay(*state))) co_return;
  // The slot is spent here, so a round that ends below without an instance or a snapshot still
  // uses up the 45 seconds.
  if (!take_static_probe_slot(*state)) co_return;
  {
    // The lock is confined to this block because the await that follows may resume on another
    // thread, which must not unlock it.
    std::shared_lock lock(state->rns.mutex);
    if (!state->rns.value) co_return;
  }
  auto snapshot = co_await snapshot_reachable_destinations(state);
  if (snapshot.kind != PathSnapshot::Kind::Reachable) co_return;
  mark_reachable_static_nodes(*state, snapshot.reachable);
  const double now = std::max(0.0, state->clock->now_timestamp());
  const auto targets = select_static_probe_targets(*state, mode, false, now);
  if (targets.empty()) co_return;
  // Marked before the first await, so a selection that runs while the requests are pending finds
  // these probes already started.
  mark_static_probes_started(*state, targets, now);
  for (const auto& node : targets) co_await request_relay_path(state, node);
  spawn_delayed_auto_relay_check(state);
}

}  // namespace

// An empty optional means no usable snapshot, while an empty set means the snapshot found no
// destinations. The set predates the requests made here, so a relay just asked for is not in it.
asio::awaitable<std::optional<NodeHashSet>> probe_propagation_paths(std::shared_ptr<RuntimeState> state,
                                                                    std::vector<base::Hash16> relays) {
  auto snapshot = co_await snapshot_reachable_destinations(state);
  if (snapshot.kind != PathSnapshot::Kind::Reachable) co_return std::nullopt;
  for (const auto& relay : relays) {
    if (!snapshot.reachable.contains(relay)) co_await request_relay_path(state, relay);
  }
  // A member of a local is not moved implicitly, so without std::move the set would be copied.
  co_return std::move(snapshot.reachable);
}

asio::awaitable<RelayProbeStep> probe_relay_before_download(std::shared_ptr<RuntimeState> state, bool download_due,
                                                            base::MonoInstant now,
                                                            base::MonoInstant next_relay_probe) {
  // Leaves the probe time unchanged, so calls made too early do not postpone it. The later exits
  // move it to kRelayProbeRetry after the now passed in.
  if (!download_due || now < next_relay_probe) co_return RelayProbeStep{false, next_relay_probe};
  const RelayProbeStep wait{false, now + kRelayProbeRetry};
  const auto settings = co_await load_propagation_settings(state);
  if (settings.mode.mode == PropagationMode::Off) co_return wait;
  const auto relay = active_propagation_node(*state);
  if (!relay) co_return wait;
  auto reachable = co_await probe_propagation_paths(state, std::vector<base::Hash16>(1, *relay));
  // A missing path has already been requested by the call above, so a later round may find it.
  if (!reachable || !reachable->contains(*relay)) co_return wait;
  if (!relay_metadata_known(*state, *relay)) co_return wait;
  co_return RelayProbeStep{true, base::MonoInstant{}};
}

asio::awaitable<void> process_offline_inbox_outcomes(std::shared_ptr<RuntimeState> state,
                                                     OfflineInboxOutcomes outcomes, bool online) {
  // Must be read before the failed deposits are moved out below, since the vector's contents
  // cannot be relied on after that.
  const bool deposits_reported = !outcomes.deposits_accepted.empty() || !outcomes.deposits_failed.empty();
  for (const auto& node : outcomes.deposits_accepted) record_propagation_success(*state, node, "deposit_ok");
  co_await process_failures(state, std::move(outcomes.deposits_failed), online,
                            "propagation deposit failed while offline; not penalizing relay");
  for (const auto& node : outcomes.syncs_completed) record_propagation_success(*state, node, "sync_ok");
  co_await process_failures(state, std::move(outcomes.syncs_failed), online,
                            "propagation sync failed while offline; not penalizing relay");
  // Sync results alone never lead to a new choice here. Deposits do, even when they failed offline
  // and were only logged.
  if (!deposits_reported) co_return;

  const auto settings = co_await load_propagation_settings(state);
  if (settings.mode.mode != PropagationMode::Auto || auto_relay_change_deferred(*state, std::nullopt)) co_return;
  const auto best = choose_auto_propagation_node(*state, settings.mode.favor_static);
  // Without a candidate the current relay stays, and choosing the same one again does not reapply
  // it.
  if (!best || best == applied_relay(*state)) co_return;
  co_await apply_auto_propagation_selection(state, *best);
}

asio::awaitable<void> run_offline_inbox_housekeeping(std::shared_ptr<RuntimeState> state) {
  // Runs first, so the static preference below judges the relay that is left after any
  // replacement.
  co_await check_active_propagation_relay(state);
  const auto settings = co_await load_propagation_settings(state);
  co_await prefer_static_relay(state, settings.mode);
}

}  // namespace corvanta::runtime
