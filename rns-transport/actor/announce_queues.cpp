#include "rns-transport/actor/announce_queues.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/path_answers.hpp"
#include "rns-transport/actor/source_key.hpp"
#include "rns-transport/actor/transmit.hpp"
#include "rns-wire/packet.hpp"

namespace rns::transport {

namespace {

constexpr double kQueuedAnnounceMaxAge = 86'400.0;
constexpr double kAnnounceRetransmitDelay = 5.0;  // plus up to 0.5 s at random
constexpr double kAnnounceRetransmitJitter = 0.5;
constexpr uint8_t kAnnounceMaxRetries = 2;
// Actor time one run of the announce table may spend on rebroadcasts: the rest of a crowd's
// wave goes on in the next pass, so that path requests and packets are not held behind it.
constexpr auto kRebroadcastTimePerRun = std::chrono::milliseconds(50);

// A due rebroadcast: counted, set for its next time, queued. False once it has gone often enough.
bool rebroadcast(TransportState& state, AnnounceEntry& entry, double t) {
  entry.retries += 1;
  entry.retransmit_at = t + kAnnounceRetransmitDelay + random_unit(state) * kAnnounceRetransmitJitter;
  const base::Bytes packet = entry.packet;
  replay_announce(state, packet, entry.received_on);
  return entry.retries < kAnnounceMaxRetries;
}

// The highest level at which `counts`, each cut to it, sum to at most `target`.
size_t level_for(std::vector<size_t> counts, size_t target) {
  std::sort(counts.begin(), counts.end());
  size_t below = 0;  // the sum of the counts already under the level
  for (size_t i = 0; i < counts.size(); ++i) {
    const size_t rest = counts.size() - i;
    if (below + counts[i] * rest > target) return target > below ? (target - below) / rest : 0;
    below += counts[i];
  }
  return counts.empty() ? 0 : counts.back();
}

// The level of the node's sources.
size_t source_level(const AnnounceSources& sources, size_t target) {
  std::vector<size_t> counts;
  counts.reserve(sources.all().size());
  for (const auto& [id, entry] : sources.all()) counts.push_back(entry.second);
  return level_for(std::move(counts), target);
}

// How many queues a replay from the source keyed `key` takes, when it may go on up to `copies`
// and the node's queues near their bound: the level the trim would cut every source to (this
// one counted with its copies, and a trim keeps a source's newest), and never fewer than the
// last trim left every source.
size_t replay_share(const AnnounceSources& sources, const std::string& key, size_t copies, size_t target,
                    size_t last_level) {
  std::vector<size_t> counts;
  counts.reserve(sources.all().size() + 1);
  for (const auto& [id, entry] : sources.all()) counts.push_back(entry.second);
  // This source's count, when it has one, is taken up by its copies.
  const size_t own = sources.count_of(key);
  if (own > 0) counts.erase(std::find(counts.begin(), counts.end(), own));
  counts.push_back(own + copies);
  return std::max({size_t{1}, level_for(std::move(counts), target), last_level});
}

// The trim's target: what the node's queues are cut to once they hold more than their bound.
size_t trim_target(size_t bound) { return bound - bound / 10; }

struct Excess {
  size_t count = 0;  // node-wide, when the trim began
  size_t to_drop = 0;
};

// Looks up the few sources over the level rather than walking every source of every queue:
// a crowd's trims would otherwise walk queues × sources on each replay.
void sources_in(const AnnounceQueue& queue, const std::unordered_map<uint32_t, Excess>& over,
                std::vector<std::pair<uint32_t, size_t>>& found) {
  found.clear();
  if (queue.empty()) return;
  if (over.size() <= queue.size()) {
    for (const auto& [source, excess] : over) {
      if (const size_t count = queue.count_of(source); count > 0) found.emplace_back(source, count);
    }
    return;
  }
  queue.for_each_source([&](uint32_t source, size_t count) {
    if (over.contains(source)) found.emplace_back(source, count);
  });
}

}  // namespace

void replay_announce(TransportState& state, base::ByteSpan raw, std::optional<uint64_t> source) {
  Hash16 destination{};
  if (auto parsed = wire::parse_packet_header(raw)) destination = parsed->header.dest_hash;
  const uint8_t hops = raw.size() >= 2 ? raw[1] : 0;
  const double now = now_timestamp(state);
  const base::Bytes packet(raw);  // one buffer shared by every queue

  AnnounceSources& sources = state.queued_announce_sources;
  const std::string key = source_key(state, source);
  const size_t bound = state.queued_announce_budget;
  const size_t candidates = state.interfaces.size();
  // Copies past the source's share would be queued only for the trim to drop them, which in a
  // crowd of a thousand queues is most of the actor's time; the queues that take the share are
  // found from an interface drawn at random.
  size_t share = candidates;
  auto it = state.interfaces.begin();
  if (bound > 0 && sources.total() + candidates > trim_target(bound)) {
    share = replay_share(sources, key, candidates, trim_target(bound), state.announce_trim_level);
    if (share < candidates) {
      const auto skip = static_cast<size_t>(random_unit(state) * static_cast<double>(candidates));
      std::advance(it, static_cast<std::ptrdiff_t>(std::min(skip, candidates - 1)));
    }
  }
  std::vector<uint64_t> admitted;
  for (size_t n = 0; n < candidates && admitted.size() < share; ++n, ++it) {
    if (it == state.interfaces.end()) it = state.interfaces.begin();
    if (!may_broadcast_announce(state, it->first, destination, source)) continue;
    // A rebroadcast repeats an announce in case the first copy was lost on the way; while that
    // copy has not left, a second one behind it only doubles the wait of everything queued.
    if (it->second.announce_queue.waiting(destination, raw)) continue;
    admitted.push_back(it->first);
  }
  if (admitted.empty()) return;
  const uint32_t from = sources.id_for(key);
  for (uint64_t id : admitted) {
    auto& queue = state.interfaces.at(id).announce_queue;
    queue.push_back(QueuedAnnounce{packet, destination, now, hops, from}, sources);
    queue.cap(kMaxQueuedAnnounces, sources);
  }
  trim_announce_queues(state);
}

// Each source over the level first loses, in every queue, its oldest down to its share of
// the level there (rounded up, so a source with one entry in a queue keeps it); what it still
// holds over the level then goes queue by queue, from a place that moves on with each trim.
void trim_announce_queues(TransportState& state) {
  const size_t bound = state.queued_announce_budget;
  AnnounceSources& sources = state.queued_announce_sources;
  if (bound == 0 || sources.total() <= bound) return;
  const size_t before = sources.total();
  const size_t level = source_level(sources, trim_target(bound));
  state.announce_trim_level = level;
  std::unordered_map<uint32_t, Excess> over;
  size_t to_drop = 0;  // what the sources over the level still hold over it, all together
  for (const auto& [id, source] : sources.all()) {
    if (source.second > level) {
      over.emplace(id, Excess{source.second, source.second - level});
      to_drop += source.second - level;
    }
  }
  // A source loses entries in this first round only where it holds at least count/(count -
  // level) of them; a crowd's queues, one entry of each source, are passed over at once.
  size_t least = std::numeric_limits<size_t>::max();
  for (const auto& [id, excess] : over) {
    least = std::min(least, (excess.count + excess.to_drop - 1) / excess.to_drop);
  }
  std::vector<std::pair<uint32_t, size_t>> found;
  for (auto& [id, iface] : state.interfaces) {
    found.clear();
    iface.announce_queue.for_each_source_holding(least, [&](uint32_t source, size_t held) {
      if (over.contains(source)) found.emplace_back(source, held);
    });
    for (const auto& [source, held] : found) {
      Excess& excess = over.at(source);
      const size_t keep = (held * level + excess.count - 1) / excess.count;
      const size_t drop = std::min(held - std::min(held, keep), excess.to_drop);
      if (drop == 0) continue;
      iface.announce_queue.drop_oldest_of(source, drop, sources);
      excess.to_drop -= drop;
      to_drop -= drop;
    }
  }
  auto start = state.interfaces.lower_bound(state.announce_trim_cursor);
  size_t n = 0;
  for (; n < state.interfaces.size() && to_drop > 0; ++n, ++start) {
    if (start == state.interfaces.end()) start = state.interfaces.begin();
    AnnounceQueue& queue = start->second.announce_queue;
    sources_in(queue, over, found);
    for (const auto& [source, held] : found) {
      Excess& excess = over.at(source);
      const size_t drop = std::min(held, excess.to_drop);
      if (drop == 0) continue;
      queue.drop_oldest_of(source, drop, sources);
      excess.to_drop -= drop;
      to_drop -= drop;
    }
  }
  // The next trim begins where this one stopped, or one further when this one went round.
  if (start == state.interfaces.end()) start = state.interfaces.begin();
  const bool round = n == state.interfaces.size();
  state.announce_trim_cursor = start == state.interfaces.end() ? 0 : start->first + (round ? 1 : 0);
  BASE_LOG(debug, kMaintenanceTarget, "announce queues over the node's bound, dropped entries of the largest sources",
           {"dropped", before - sources.total()}, {"level", level});
}

bool retransmit_announce_table(TransportState& state, double t) {
  std::vector<Hash16> answers;
  std::vector<Hash16> due;
  for (const auto& [destination, entry] : state.announce_table) {
    const bool never_sent_here = entry.block_rebroadcasts && !entry.attached_interface;
    if (entry.retransmit_at > t || never_sent_here) continue;
    (is_path_response_entry(entry) ? answers : due).push_back(destination);
  }
  // Keys first, then a lookup each: a path response takes its own entry out of the table and
  // may put a waiting one in its place. The answers go first: each is one packet.
  for (const Hash16& destination : answers) {
    auto it = state.announce_table.find(destination);
    if (it != state.announce_table.end() && is_path_response_entry(it->second)) {
      send_due_path_answers(state, destination, t);
    }
  }
  const base::MonoInstant deadline = state.clock->now_mono() + kRebroadcastTimePerRun;
  bool finished = true;
  for (const Hash16& destination : due) {
    if (state.clock->now_mono() >= deadline) {
      finished = false;
      break;
    }
    auto it = state.announce_table.find(destination);
    if (it == state.announce_table.end()) continue;
    if (is_path_response_entry(it->second)) {
      send_due_path_answers(state, destination, t);
    } else {
      rebroadcast(state, it->second, t);
    }
  }
  std::erase_if(state.announce_table,
                [](const auto& kv) { return kv.second.retries >= kAnnounceMaxRetries; });
  rebroadcast_displaced_announces(state, t, [&](AnnounceEntry& entry) { return rebroadcast(state, entry, t); });
  return finished;
}

void prune_announce_queues(TransportState& state, double t) {
  for (auto& [id, iface] : state.interfaces) {
    if (iface.announce_queue.empty()) continue;
    iface.announce_queue.drop_aged(t, kQueuedAnnounceMaxAge, state.queued_announce_sources);
    iface.announce_queue.cap(kMaxQueuedAnnounces, state.queued_announce_sources);
  }
}

void send_queued_announces(TransportState& state, double t) {
  for (auto& [id, iface] : state.interfaces) {
    if (iface.announce_queue.empty() || iface.announce_allowed_at > t || !iface.outbound) continue;
    iface.announce_queue.drop_aged(t, kQueuedAnnounceMaxAge, state.queued_announce_sources);
    std::optional<QueuedAnnounce> chosen = iface.announce_queue.take_next(state.queued_announce_sources);
    if (!chosen) continue;
    const base::Bytes packet = std::move(chosen->packet);
    const double bitrate = static_cast<double>(std::max<uint64_t>(iface.bitrate, 1));
    const double airtime = static_cast<double>(packet.size()) * 8.0 / bitrate;
    iface.announce_allowed_at = t + airtime / std::max(iface.announce_cap, 0.001);
    send_to_interface(state, id, packet);
  }
}

void drop_announce_queue(TransportState& state, InterfaceHandle& iface) {
  iface.announce_queue.clear(state.queued_announce_sources);
}

}  // namespace rns::transport
