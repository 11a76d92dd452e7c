#pragma once
// The automatic Offline Inbox choice: which node records may serve as relay, their ranking,
// applying or clearing the chosen relay, holding a change back while a propagated message is
// on its way, and keeping the node map small.
//
//   auto settings = co_await load_propagation_settings(state);
//   auto best = choose_auto_propagation_node(*state, settings.mode.favor_static);
//   if (best && best != current && !auto_relay_change_deferred(*state, best))
//     co_await apply_auto_propagation_selection(state, *best);

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-runtime/propagation/node_state.hpp"

namespace corvanta::runtime {

struct RuntimeState;

// One eligible node; the ranking compares the fields in this order (see rank_relay_candidates).
struct RelayCandidate {
  uint16_t priority = 1000;
  uint8_t is_static = 0;
  uint8_t hops = 255;
  base::Hash16 hash{};
  friend bool operator==(const RelayCandidate&, const RelayCandidate&) = default;
};

// Whether a record may serve as relay now.
bool relay_record_eligible(const nlohmann::json& record, bool is_static, double now);
// Every eligible record of `nodes` (only those in `only` when given), unranked.
std::vector<RelayCandidate> relay_candidates(const std::map<std::string, nlohmann::json>& nodes,
                                             const StaticNodeList& list, bool favor_static, double now,
                                             const NodeHashSet* only = nullptr);
// Static before discovered (with favor-static), then priority, hops and hash.
void rank_relay_candidates(std::vector<RelayCandidate>& candidates, bool favor_static);

// The best eligible node, leaving out nodes with 3 sync failures in the last 30 minutes. The
// caller reads the favor-static flag (the identity row) off the runtime's workers.
std::optional<base::Hash16> choose_auto_propagation_node(RuntimeState& state, bool favor_static);
// The same over the nodes that have a path now.
std::optional<base::Hash16> choose_reachable_propagation_node(RuntimeState& state, bool favor_static,
                                                              const NodeHashSet& reachable);

// Makes `node` the relay: the manager's node and sessions, `auto_active_node`, the event.
asio::awaitable<void> apply_auto_propagation_selection(std::shared_ptr<RuntimeState> state, base::Hash16 node);
// Removes the relay.
asio::awaitable<void> clear_auto_propagation_relay(std::shared_ptr<RuntimeState> state);
// True (and logged) when a relay is applied, `next` differs from it and a propagated send is
// still on its way.
bool auto_relay_change_deferred(RuntimeState& state, const std::optional<base::Hash16>& next);
// A propagated message is being deposited, queued, or waiting for its stamp.
bool propagated_send_in_flight(RuntimeState& state);

// Drops discovered nodes unseen for 48 hours, then the oldest down to 512 records.
void prune_stale_propagation_nodes(RuntimeState& state);
void prune_propagation_node_map(std::map<std::string, nlohmann::json>& nodes, double now);

inline constexpr size_t kMaxPropagationNodeRecords = 512;

}  // namespace corvanta::runtime
