#include "rns-transport/actor/announce_queues.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// A due rebroadcast: counted, set for its next time, queued. False once it has gone often enough.
bool rebroadcast(TransportState& state, AnnounceEntry& entry, double t) {
  entry.retries += 1;
  entry.retransmit_at = t + kAnnounceRetransmitDelay + random_unit(state) * kAnnounceRetransmitJitter;
  const base::Bytes packet = entry.packet;
  replay_announce(state, packet, entry.received_on);
  return entry.retries < kAnnounceMaxRetries;
}

// The highest level at which the sources' counts, each cut to it, sum to at most `target`.
size_t source_level(const AnnounceSources& sources, size_t target) {
  std::vector<size_t> counts;
  counts.reserve(sources.all().size());
  for (const auto& [id, source] : sources.all()) counts.push_back(source.second);
  std::sort(counts.begin(), counts.end());
  size_t below = 0;  // the sum of the counts already under the level
  for (size_t i = 0; i < counts.size(); ++i) {
    const size_t rest = counts.size() - i;
    if (below + counts[i] * rest > target) return target > below ? (target - below) / rest : 0;
    below += counts[i];
  }
  return counts.empty() ? 0 : counts.back();
}

struct Excess {
  size_t count = 0;  // node-wide, when the trim began
  size_t to_drop = 0;
};

// Looks up the few sources over the level rather than walking every source of every queue:
// a crowd's trims would otherwise walk queues × sources on each replay.
std::vector<std::pair<uint32_t, size_t>> sources_in(const AnnounceQueue& queue,
                                                    const std::unordered_map<uint32_t, Excess>& over) {
  std::vector<std::pair<uint32_t, size_t>> found;
  if (queue.empty()) return found;
  if (over.size() <= queue.size()) {
    for (const auto& [source, excess] : over) {
      if (const size_t count = queue.count_of(source); count > 0) found.emplace_back(source, count);
    }
    return found;
  }
  queue.for_each_source([&](uint32_t source, size_t count) {
    if (over.contains(source)) found.emplace_back(source, count);
  });
  return found;
}

}  // namespace

void replay_announce(TransportState& state, base::ByteSpan raw, std::optional<uint64_t> source) {
  Hash16 destination{};
  if (auto parsed = wire::parse_packet_header(raw)) destination = parsed->header.dest_hash;
  const uint8_t hops = raw.size() >= 2 ? raw[1] : 0;
  const double now = now_timestamp(state);
  const base::Bytes packet(raw);  // one buffer shared by every queue

  std::vector<uint64_t> admitted;
  for (const auto& [id, iface] : state.interfaces) {
    if (may_broadcast_announce(state, id, destination, source)) admitted.push_back(id);
  }
  if (admitted.empty()) return;
  AnnounceSources& sources = state.queued_announce_sources;
  const uint32_t from = sources.id_for(source_key(state, source));
  for (uint64_t id : admitted) {
    auto& queue = state.interfaces.at(id).announce_queue;
    // A rebroadcast repeats an announce in case the first copy was lost on the way; while that
    // copy has not left, a second one behind it only doubles the wait of everything queued.
    if (queue.waiting(destination, raw)) continue;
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
  const size_t level = source_level(sources, bound - bound / 10);
  std::unordered_map<uint32_t, Excess> over;
  for (const auto& [id, source] : sources.all()) {
    if (source.second > level) over.emplace(id, Excess{source.second, source.second - level});
  }
  for (auto& [id, iface] : state.interfaces) {
    for (const auto& [source, held] : sources_in(iface.announce_queue, over)) {
      Excess& excess = over.at(source);
      const size_t keep = (held * level + excess.count - 1) / excess.count;
      const size_t drop = std::min(held - std::min(held, keep), excess.to_drop);
      iface.announce_queue.drop_oldest_of(source, drop, sources);
      excess.to_drop -= drop;
    }
  }
  auto start = state.interfaces.lower_bound(state.announce_trim_cursor);
  for (size_t n = 0; n < state.interfaces.size(); ++n, ++start) {
    if (start == state.interfaces.end()) start = state.interfaces.begin();
    AnnounceQueue& queue = start->second.announce_queue;
    for (const auto& [source, held] : sources_in(queue, over)) {
      Excess& excess = over.at(source);
      const size_t drop = std::min(held, excess.to_drop);
      queue.drop_oldest_of(source, drop, sources);
      excess.to_drop -= drop;
    }
  }
  state.announce_trim_cursor = start == state.interfaces.end() ? 0 : start->first + 1;
  BASE_LOG(debug, kMaintenanceTarget, "announce queues over the node's bound, dropped entries of the largest sources",
           {"dropped", before - sources.total()}, {"level", level});
}

void retransmit_announce_table(TransportState& state, double t) {
  std::vector<Hash16> due;
  for (const auto& [destination, entry] : state.announce_table) {
    const bool never_sent_here = entry.block_rebroadcasts && !entry.attached_interface;
    if (entry.retransmit_at <= t && !never_sent_here) due.push_back(destination);
  }
  for (const Hash16& destination : due) {
    // Keys first, then a lookup each: a path response takes its own entry out of the table
    // and may put a waiting one in its place.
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
