#include "rns-transport/actor/destination_budget.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

namespace {

using Candidate = std::pair<double, Hash16>;  // last activity (Unix seconds), destination

size_t trimmed_size(size_t budget) { return budget - budget / 10; }

// The destinations of the `count` oldest candidates.
std::vector<Hash16> oldest(std::vector<Candidate> candidates, size_t count) {
  count = std::min(count, candidates.size());
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count), candidates.end());
  std::vector<Hash16> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(candidates[i].second);
  return out;
}

double last_used(const TransportState& state, const Hash16& destination) {
  auto known = state.known_destinations.find(destination);
  if (known == state.known_destinations.end()) return 0.0;
  return known->second.last_used.value_or(0.0);
}

// Drops the entries of `table` with the oldest `activity(destination, entry)` down to nine
// tenths of `budget`, leaving those `activity` gives no value; how many went.
template <typename Table, typename Activity>
size_t trim(Table& table, size_t budget, std::string_view name, Activity&& activity) {
  if (table.size() <= budget) return 0;
  std::vector<Candidate> candidates;
  candidates.reserve(table.size());
  for (const auto& [destination, entry] : table) {
    if (auto at = activity(destination, entry)) candidates.emplace_back(*at, destination);
  }
  const auto dropped = oldest(std::move(candidates), table.size() - trimmed_size(budget));
  for (const Hash16& destination : dropped) table.erase(destination);
  BASE_LOG(debug, kMaintenanceTarget, "destination budget reached, dropped least recently heard entries",
           {"table", name}, {"removed", dropped.size()}, {"remaining", table.size()});
  return dropped.size();
}

void trim_paths(TransportState& state, size_t budget) {
  const size_t dropped = trim(state.path_table, budget, "paths", [&](const Hash16& destination, const PathEntry& path) {
    return std::optional(std::max(path.timestamp, last_used(state, destination)));
  });
  if (dropped == 0) return;
  // States of paths no longer there.
  std::erase_if(state.path_states, [&](const auto& kv) { return !state.path_table.contains(kv.first); });
  std::erase_if(state.displaced_paths, [&](const auto& kv) { return !state.path_table.contains(kv.first); });
  state.routing_state_dirty = true;
}

// Retained destinations are the user's to keep; of the others, those without a path go first.
void trim_known_destinations(TransportState& state, size_t budget) {
  constexpr double kPathlessFirst = -1e12;  // seconds: earlier than any time heard
  const size_t dropped = trim(state.known_destinations, budget, "known_destinations",
                              [&](const Hash16& destination, const KnownDestination& known) -> std::optional<double> {
                                if (known.retained) return std::nullopt;
                                const double heard = std::max(known.timestamp, known.last_used.value_or(0.0));
                                return state.path_table.contains(destination) ? heard : heard + kPathlessFirst;
                              });
  if (dropped > 0) state.routing_state_dirty = true;
}

// A destination serving a block counts as heard until the block ends: dropping its entry
// would lift the penalty.
void trim_rate_entries(TransportState& state, size_t budget) {
  trim(state.rate_table, budget, "rate_table", [](const Hash16&, const RateEntry& entry) {
    return std::optional(std::max(entry.last, entry.blocked_until));
  });
}

}  // namespace

void enforce_destination_budget(TransportState& state) {
  const size_t budget = state.destination_budget;
  if (budget == 0) return;
  trim_paths(state, budget);
  trim_known_destinations(state, budget);
  trim_rate_entries(state, budget);
}

}  // namespace rns::transport
