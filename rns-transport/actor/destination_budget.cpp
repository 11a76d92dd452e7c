#include "rns-transport/actor/destination_budget.hpp"

#include <algorithm>
#include <cstdint>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

namespace {

// How readily an entry goes.
enum class Rank : uint8_t {
  Expendable = 0,  // a known destination whose path has gone
  Heard = 1,
  InUse = 2,  // carried traffic, served a link or answered a path request recently
};

struct Candidate {
  double activity = 0.0;  // last heard or used, Unix seconds
  uint32_t identity = 0;  // dense source numbers
  uint32_t group = 0;
  Rank rank = Rank::Heard;
};

size_t trimmed_size(size_t budget) { return budget - budget / 10; }
size_t source_share(size_t budget) { return std::max<size_t>(1, budget / kSourceShareDivisor); }

// Numbers the sources of a table's entries: identities by public key, receiving interfaces
// by listener and remote host for accepted connections, by id for the others. An entry
// whose identity or interface is unknown is a source of its own.
class Sources {
 public:
  explicit Sources(const TransportState& state) : state_(state) {
    for (const auto& [id, iface] : state.interfaces) {
      if (iface.listener_id && !iface.remote_host.empty()) {
        const std::string key = std::to_string(*iface.listener_id) + '/' + iface.remote_host;
        auto [it, inserted] = hosts_.try_emplace(key, next_);
        if (inserted) ++next_;
        interfaces_.emplace(id, it->second);
      }
    }
  }

  uint32_t identity_of(const Hash16& destination) {
    auto known = state_.known_destinations.find(destination);
    if (known == state_.known_destinations.end() || !known->second.public_key) return unique();
    auto [it, inserted] = identities_.try_emplace(*known->second.public_key, next_);
    if (inserted) ++next_;
    return it->second;
  }

  uint32_t group_of(uint64_t interface_id) {
    auto [it, inserted] = interfaces_.try_emplace(interface_id, next_);
    if (inserted) ++next_;
    return it->second;
  }

  uint32_t group_of_destination(const Hash16& destination) {
    auto path = state_.path_table.find(destination);
    return path == state_.path_table.end() ? unique() : group_of(path->second.interface_id);
  }

  uint32_t unique() { return next_++; }
  uint32_t count() const { return next_; }

 private:
  const TransportState& state_;
  std::unordered_map<PublicKey, uint32_t, base::ArrayHash> identities_;
  std::unordered_map<std::string, uint32_t> hosts_;
  std::unordered_map<uint64_t, uint32_t> interfaces_;
  uint32_t next_ = 0;
};

// Indices of `count` candidates to drop: expendable ones first, then from the identities and
// then the groups holding more than `share`, the largest first, then the rest, each in
// (rank, activity) order.
std::vector<size_t> choose_victims(const std::vector<Candidate>& candidates, size_t count, size_t share,
                                   uint32_t sources) {
  std::vector<size_t> order(candidates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Candidate& x = candidates[a];
    const Candidate& y = candidates[b];
    return x.rank != y.rank ? x.rank < y.rank : x.activity < y.activity;
  });
  count = std::min(count, candidates.size());
  std::vector<size_t> victims;
  victims.reserve(count);
  std::vector<bool> removed(candidates.size(), false);
  std::vector<uint32_t> identity_count(sources, 0);
  std::vector<uint32_t> group_count(sources, 0);
  for (const Candidate& c : candidates) {
    ++identity_count[c.identity];
    ++group_count[c.group];
  }
  const auto drop = [&](size_t i) {
    removed[i] = true;
    victims.push_back(i);
    --identity_count[candidates[i].identity];
    --group_count[candidates[i].group];
  };

  for (size_t i : order) {
    if (victims.size() == count || candidates[i].rank != Rank::Expendable) break;
    drop(i);
  }

  const auto level_down = [&](uint32_t Candidate::*source, std::vector<uint32_t>& held) {
    // Each source's entries in drop order, with a cursor past those already gone.
    std::vector<std::vector<size_t>> queues(sources);
    for (size_t i : order) {
      if (!removed[i] && held[candidates[i].*source] > share) queues[candidates[i].*source].push_back(i);
    }
    std::vector<size_t> cursor(sources, 0);
    std::priority_queue<std::pair<uint32_t, uint32_t>> largest;
    for (uint32_t s = 0; s < sources; ++s) {
      if (held[s] > share) largest.emplace(held[s], s);
    }
    while (victims.size() < count && !largest.empty()) {
      const uint32_t s = largest.top().second;
      largest.pop();
      auto& queue = queues[s];
      while (cursor[s] < queue.size() && removed[queue[cursor[s]]]) ++cursor[s];
      if (cursor[s] == queue.size()) continue;
      drop(queue[cursor[s]++]);
      if (held[s] > share) largest.emplace(held[s], s);
    }
  };
  level_down(&Candidate::identity, identity_count);
  level_down(&Candidate::group, group_count);

  for (size_t i : order) {
    if (victims.size() == count) break;
    if (!removed[i]) drop(i);
  }
  return victims;
}

Rank use_rank(double last_used, double now) {
  return last_used > 0.0 && last_used >= now - kRecentUseWindow ? Rank::InUse : Rank::Heard;
}

double known_last_used(const TransportState& state, const Hash16& destination) {
  auto known = state.known_destinations.find(destination);
  return known == state.known_destinations.end() ? 0.0 : known->second.last_used.value_or(0.0);
}

double path_last_used(const TransportState& state, const Hash16& destination) {
  auto path = state.path_table.find(destination);
  return std::max(path == state.path_table.end() ? 0.0 : path->second.last_used, known_last_used(state, destination));
}

// Drops the chosen entries of `table` down to nine tenths of `budget`; `describe(destination,
// entry, sources)` gives an entry's candidate, or nothing for one that stays whatever happens.
template <typename Table, typename Describe>
size_t trim(TransportState& state, Table& table, size_t budget, std::string_view name, Describe&& describe) {
  if (table.size() <= budget) return 0;
  Sources sources(state);
  std::vector<Candidate> candidates;
  std::vector<Hash16> keys;
  candidates.reserve(table.size());
  keys.reserve(table.size());
  for (const auto& [destination, entry] : table) {
    if (auto candidate = describe(destination, entry, sources)) {
      candidates.push_back(*candidate);
      keys.push_back(destination);
    }
  }
  const auto victims =
      choose_victims(candidates, table.size() - trimmed_size(budget), source_share(budget), sources.count());
  for (size_t i : victims) table.erase(keys[i]);
  BASE_LOG(debug, kMaintenanceTarget, "destination budget reached, dropped entries of the largest sources",
           {"table", name}, {"removed", victims.size()}, {"remaining", table.size()});
  return victims.size();
}

void trim_paths(TransportState& state, size_t budget, double now) {
  const size_t dropped =
      trim(state, state.path_table, budget, "paths", [&](const Hash16& destination, const PathEntry& path, Sources& s) {
        const double used = path_last_used(state, destination);
        return std::optional(Candidate{std::max(path.timestamp, used), s.identity_of(destination),
                                       s.group_of(path.interface_id), use_rank(used, now)});
      });
  if (dropped == 0) return;
  // States of paths no longer there.
  std::erase_if(state.path_states, [&](const auto& kv) { return !state.path_table.contains(kv.first); });
  std::erase_if(state.displaced_paths, [&](const auto& kv) { return !state.path_table.contains(kv.first); });
  state.routing_state_dirty = true;
}

// Retained destinations are the user's to keep; of the others, those without a path go first.
void trim_known_destinations(TransportState& state, size_t budget, double now) {
  const size_t dropped = trim(state, state.known_destinations, budget, "known_destinations",
                              [&](const Hash16& destination, const KnownDestination& known,
                                  Sources& s) -> std::optional<Candidate> {
                                if (known.retained) return std::nullopt;
                                const double used = path_last_used(state, destination);
                                const double heard = std::max(known.timestamp, used);
                                const Rank rank = state.path_table.contains(destination) ? use_rank(used, now)
                                                                                         : Rank::Expendable;
                                return Candidate{heard, s.identity_of(destination),
                                                 s.group_of_destination(destination), rank};
                              });
  if (dropped > 0) state.routing_state_dirty = true;
}

// A destination serving a block counts as heard until the block ends: dropping its entry
// would lift the penalty.
void trim_rate_entries(TransportState& state, size_t budget, double now) {
  trim(state, state.rate_table, budget, "rate_table", [&](const Hash16& destination, const RateEntry& entry, Sources& s) {
    return std::optional(Candidate{std::max(entry.last, entry.blocked_until), s.identity_of(destination),
                                   s.group_of_destination(destination),
                                   use_rank(path_last_used(state, destination), now)});
  });
}

size_t tunnel_path_count(const TransportState& state) {
  size_t count = 0;
  for (const auto& [id, tunnel] : state.tunnel_table) count += tunnel.paths.size();
  return count;
}

// Tunnel paths count against the budget as well: each tunnel is a source of its own.
void trim_tunnel_paths(TransportState& state, size_t budget) {
  const size_t held = tunnel_path_count(state);
  if (held <= budget) return;
  Sources sources(state);
  std::vector<Candidate> candidates;
  std::vector<std::pair<Hash32, Hash16>> keys;
  candidates.reserve(held);
  keys.reserve(held);
  for (const auto& [id, tunnel] : state.tunnel_table) {
    const uint32_t group = sources.unique();
    for (const auto& [destination, path] : tunnel.paths) {
      candidates.push_back(Candidate{path.timestamp, sources.identity_of(destination), group, Rank::Heard});
      keys.emplace_back(id, destination);
    }
  }
  const auto victims = choose_victims(candidates, held - trimmed_size(budget), source_share(budget), sources.count());
  for (size_t i : victims) state.tunnel_table.at(keys[i].first).paths.erase(keys[i].second);
  BASE_LOG(debug, kMaintenanceTarget, "destination budget reached, dropped entries of the largest sources",
           {"table", "tunnel_paths"}, {"removed", victims.size()}, {"remaining", held - victims.size()});
  state.routing_state_dirty = true;
}

}  // namespace

void enforce_destination_budget(TransportState& state) {
  const size_t budget = state.destination_budget;
  if (budget == 0) return;
  const double now = now_timestamp(state);
  trim_paths(state, budget, now);
  trim_known_destinations(state, budget, now);
  trim_rate_entries(state, budget, now);
  if (!state.tunnel_table.empty()) trim_tunnel_paths(state, budget);
}

size_t destination_budget_room(const TransportState& state) {
  if (state.destination_budget == 0) return SIZE_MAX;
  return state.destination_budget > state.path_table.size() ? state.destination_budget - state.path_table.size() : 0;
}

}  // namespace rns::transport
