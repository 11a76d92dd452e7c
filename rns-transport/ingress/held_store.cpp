/*
 * Keeps held announces indexed by destination, by source, by turn and by how much a source holds.
 * A source's place among the fullest is keyed by its count and its turn together, so code that
 * changes either takes the old key out first and files the new one afterwards. hold and trim_to
 * take room from the fullest source, while take_next serves the sources in turn.
 * trim_held_announces applies the same kind of sharing across a node's interfaces.
 */
#include "rns-transport/ingress/held_store.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "rns-transport/actor/state.hpp"

namespace rns::transport {

const HeldAnnounce* HeldStore::find(const base::Hash16& destination) const {
  auto it = entries_.find(destination);
  return it == entries_.end() ? nullptr : &it->second.announce;
}

size_t HeldStore::held_by(const base::Hash16& identity) const {
  auto it = sources_.find(identity);
  return it == sources_.end() ? 0 : it->second.order.size();
}

size_t HeldStore::loudest() const { return by_count_.empty() ? 0 : by_count_.begin()->first; }

// The store must hold something, or by_count_ has no first element to read. The reference points
// into turns_ and dies with that source's turn.
const base::Hash16& HeldStore::loudest_identity() const { return turns_.at(by_count_.begin()->second); }

void HeldStore::set_turn(Source& source, const base::Hash16& identity, uint64_t turn) {
  by_count_.erase({source.order.size(), source.turn});
  turns_.erase(source.turn);
  source.turn = turn;
  turns_.emplace(turn, identity);
  by_count_.emplace(source.order.size(), turn);
}

// The destination must not be held yet, or its old Order would stay behind in a source; hold
// extracts it first. Both hashes are copied because held is moved from at the end.
void HeldStore::insert(HeldAnnounce held) {
  const base::Hash16 destination = held.destination_hash;
  const base::Hash16 identity = held.identity;
  auto [it, added] = sources_.try_emplace(identity);
  Source& source = it->second;
  if (added) {
    source.turn = next_turn_++;
    turns_.emplace(source.turn, identity);
  } else {
    by_count_.erase({source.order.size(), source.turn});
  }
  const uint64_t seq = next_seq_++;
  source.order.emplace(held.hops, seq, destination);
  by_count_.emplace(source.order.size(), source.turn);
  entries_.insert_or_assign(destination, Entry{std::move(held), seq});
}

std::optional<HeldAnnounce> HeldStore::extract(const base::Hash16& destination) {
  auto node = entries_.extract(destination);
  if (!node) return std::nullopt;
  HeldAnnounce held = std::move(node.mapped().announce);
  auto source = sources_.find(held.identity);
  Source& s = source->second;
  by_count_.erase({s.order.size(), s.turn});
  // hops and seq must equal those used at insert, or the erase finds nothing. take_next passes a
  // reference into this very set, so destination must not be read after this line.
  s.order.erase(Order{held.hops, node.mapped().seq, destination});
  // A source goes with its last entry, so one on file has at least one entry for std::prev to step
  // back to.
  if (s.order.empty()) {
    turns_.erase(s.turn);
    sources_.erase(source);
  } else {
    by_count_.emplace(s.order.size(), s.turn);
  }
  return held;
}

void HeldStore::drop_last_of(base::Hash16 identity) {
  auto source = sources_.find(identity);
  if (source == sources_.end()) return;
  const base::Hash16 destination = std::get<2>(*std::prev(source->second.order.end()));
  extract(destination);
}

void HeldStore::hold(HeldAnnounce held, size_t capacity) {
  // A replacement needs no room and goes in even at capacity 0. It gets a new seq and, if its
  // source held nothing else, a new turn at the back.
  if (entries_.contains(held.destination_hash)) {
    extract(held.destination_hash);
    insert(std::move(held));
    return;
  }
  if (capacity == 0) return;
  if (size() > capacity) trim_to(capacity);
  if (size() == capacity) {
    const size_t own = held_by(held.identity) + 1;
    const base::Hash16 loudest = loudest_identity();
    // With A and B at 2 each and room for 4, another from B makes 3 against 2, so B pays; one from
    // C makes 1, so A pays.
    if (loudest == held.identity || own > held_by(loudest)) {
      // Its own source is the loudest: it gives up its worst, which may be this one.
      const auto [hops, seq, worst] = *std::prev(sources_.at(held.identity).order.end());
      if (held.hops >= hops) return;
      extract(worst);
    } else {
      drop_last_of(loudest);
    }
  }
  insert(std::move(held));
}

std::optional<HeldAnnounce> HeldStore::take_next(const std::function<bool(const base::Hash16&)>& eligible) {
  for (const auto& [turn, identity] : turns_) {
    if (!eligible(identity)) continue;
    // Copied, since extract may erase the turns_ node that identity refers to.
    const base::Hash16 source_identity = identity;
    std::optional<HeldAnnounce> taken = extract(std::get<2>(*sources_.at(source_identity).order.begin()));
    auto left = sources_.find(source_identity);
    if (left != sources_.end()) set_turn(left->second, source_identity, next_turn_++);
    return taken;
  }
  return std::nullopt;
}

void HeldStore::trim_to(size_t count) {
  while (size() > count) drop_last_of(loudest_identity());
}

void HeldStore::clear() {
  entries_.clear();
  sources_.clear();
  turns_.clear();
  by_count_.clear();
}

namespace {

// The highest level at which `sizes`, each cut to it, sum to at most `target` (the largest
// size when they fit as they are).
size_t common_level(std::vector<size_t> sizes, size_t target) {
  std::sort(sizes.begin(), sizes.end());
  size_t below = 0;  // sum of the sizes already under the level
  for (size_t i = 0; i < sizes.size(); ++i) {
    const size_t rest = sizes.size() - i;  // sizes from i on are cut to the level
    // Sizes 10, 10 and 85 with a target of 90: both tens fit, which leaves (90 - 20) / 1 = 70.
    // Rounding down may leave the sum short of the target, but not above it.
    if (below + sizes[i] * rest > target) return (target - below) / rest;
    below += sizes[i];
  }
  return sizes.empty() ? 0 : sizes.back();
}

// Cuts `stores` to at most `keep` entries together, each down to a common level.
void cut_to(const std::vector<HeldStore*>& stores, size_t keep) {
  std::vector<size_t> sizes;
  sizes.reserve(stores.size());
  for (const HeldStore* store : stores) sizes.push_back(store->size());
  const size_t level = common_level(std::move(sizes), keep);
  for (HeldStore* store : stores) store->trim_to(std::min(store->size(), level));
}

}  // namespace

void trim_held_announces(TransportState& state) {
  const size_t bound = state.held_announce_budget;
  if (bound == 0) return;
  size_t total = 0;
  for (const auto& [id, iface] : state.interfaces) total += iface.ingress.ingress_held.size();
  if (total <= bound) return;
  std::unordered_map<std::string, std::vector<HeldStore*>> hosts;
  for (auto& [id, iface] : state.interfaces) {
    HeldStore& store = iface.ingress.ingress_held;
    if (store.empty()) continue;
    const std::string host = iface.listener_id && !iface.remote_host.empty()
                                 ? std::to_string(*iface.listener_id) + '/' + iface.remote_host
                                 : "interface/" + std::to_string(id);
    hosts[host].push_back(&store);
  }
  std::vector<size_t> held;
  held.reserve(hosts.size());
  for (const auto& [host, stores] : hosts) {
    size_t n = 0;
    for (const HeldStore* store : stores) n += store->size();
    held.push_back(n);
  }
  // A bound of 1000 is cut to 900, so a tenth of it has to fill up again before the next cut.
  const size_t level = common_level(held, bound - bound / 10);
  // held was filled in the iteration order of hosts, which has not changed since, so index stays
  // in step.
  size_t index = 0;
  for (auto& [host, stores] : hosts) {
    if (held[index++] > level) cut_to(stores, level);
  }
}

}  // namespace rns::transport
