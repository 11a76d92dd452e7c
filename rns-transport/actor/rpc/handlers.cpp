/*
 * Builds the rows and payloads that answer transport queries, and holds the shared rules behind
 * them, such as when a blackhole is live and which identity a cached announce belongs to.
 * Everything reads or edits the caller's TransportState. Wall-clock seconds, passed in as `now`,
 * time paths, blackholes and announces, while interface events use monotonic instants; the two
 * meet only where a burst's start is shown as wall time. The functions that remove entries do not
 * set routing_state_dirty, so that is left to their callers.
 */
#include "rns-transport/actor/rpc/handlers.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "base/log.hpp"
#include "base/msgpack/writer.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-transport/actor/log_targets.hpp"

namespace rns::transport {

namespace {

constexpr double kRpcFrequencyWindow = 10.0;           // seconds
// Cached announces that have been used may idle for 210 hours, those never used for six minutes;
// sweep_known_destinations applies both limits.
constexpr double kRpcUsedDestinationMaxIdle = 756'000.0;  // seconds
constexpr double kRpcUnusedDestinationMaxIdle = 360.0;    // seconds

double rpc_seconds_between(base::MonoInstant earlier, base::MonoInstant later) {
  return std::chrono::duration<double>(later - earlier).count();
}

// The wall-clock time of a monotonic instant in the past.
double rpc_wall_time_of(base::MonoInstant instant, double now, base::MonoInstant mono_now) {
  // Subtracts the instant's age from the wall clock: with `now` at 1060 and an instant 3 s old,
  // the result is 1057.
  return now - rpc_seconds_between(instant, mono_now);
}

// An interface without an online flag counts as online.
bool rpc_is_online(const InterfaceHandle& iface) { return !iface.online || iface.online->load(); }

std::pair<uint64_t, uint64_t> rpc_traffic_of(const TransportState& state, uint64_t interface_id,
                                             const InterfaceHandle& iface) {
  auto it = state.interface_traffic.find(interface_id);
  std::pair<uint64_t, uint64_t> traffic{0, 0};
  if (it != state.interface_traffic.end()) traffic = {it->second.rx_bytes, it->second.tx_bytes};
  // The interface's own counter, where it has one, takes precedence over the table's sent bytes.
  // Received bytes come from the table alone and are 0 without an entry there.
  if (iface.tx_bytes) traffic.second = iface.tx_bytes->load();
  return traffic;
}

InterfaceStatRpcEntry rpc_interface_row(const TransportState& state, const InterfaceHandle& iface, double now,
                                        base::MonoInstant mono_now) {
  InterfaceStatRpcEntry row;
  row.id = iface.id;
  row.name = iface.name;
  std::tie(row.rx_bytes, row.tx_bytes) = rpc_traffic_of(state, iface.id, iface);
  row.online = rpc_is_online(iface);
  row.bitrate = iface.bitrate;
  row.mode = std::string(interface_mode_name(iface.mode));
  row.role = std::string(role_name(iface.role));
  row.announce_queue = iface.announce_queue.size();
  const IngressControl& ic = iface.ingress;
  row.held_announces = ic.ingress_held.size();
  // Incoming rates need at least three recent events and outgoing ones at least two, since
  // event_frequency returns 0.0 at or below the threshold.
  row.incoming_announce_frequency = event_frequency(ic.announce_arrivals, 2, mono_now);
  row.outgoing_announce_frequency = event_frequency(ic.outgoing_announce_times, 1, mono_now);
  row.incoming_pr_frequency = event_frequency(ic.path_request_arrivals, 2, mono_now);
  row.outgoing_pr_frequency = event_frequency(ic.path_request_sends, 1, mono_now);
  row.burst_active = ic.announce_burst_active;
  // The stored instant is read only while the burst is active; otherwise the row shows 0.0.
  row.burst_activated = ic.announce_burst_active ? rpc_wall_time_of(ic.burst_activated_at, now, mono_now) : 0.0;
  row.pr_burst_active = ic.pr_burst_active;
  row.pr_burst_activated = ic.pr_burst_active ? rpc_wall_time_of(ic.pr_burst_activated_at, now, mono_now) : 0.0;
  row.announce_rate_target = iface.announce_rate_target;
  row.announce_rate_grace = iface.announce_rate_grace;
  row.announce_rate_penalty = iface.announce_rate_penalty;
  row.announce_cap = iface.announce_cap;
  row.ifac_size = iface.ifac_size;
  row.tx_drops = iface.tx_drops ? iface.tx_drops->load() : 0;
  return row;
}

void rpc_pack_status_pair(base::RecordWriter& out, std::string_view key, std::string_view value) {
  out.array(2).text(key).text(value);
}

}  // namespace

std::vector<PathTableRpcEntry> list_path_table(const TransportState& state, double now) {
  std::vector<PathTableRpcEntry> rows;
  rows.reserve(state.path_table.size());
  for (const auto& [dest, path] : state.path_table) {
    if (now > path.expires) continue;
    PathTableRpcEntry row{dest, path.timestamp, path.next_hop, path.hops, path.expires, {}, path.interface_id};
    if (auto iface = state.interfaces.find(path.interface_id); iface != state.interfaces.end()) {
      row.interface = iface->second.name;
      row.interface_mode = iface->second.mode;
      row.interface_role = iface->second.role;
    } else {
      // A path can name an interface that is not registered. The row then gets a made-up name,
      // such as "interface_9" for id 9, and its mode and role are left unset here.
      row.interface = "interface_" + std::to_string(path.interface_id);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<InterfaceStatRpcEntry> list_interface_stats(const TransportState& state, double now) {
  // Read once, so that the rates and burst times of all rows refer to the same moment.
  const base::MonoInstant mono_now = state.clock->now_mono();
  std::vector<InterfaceStatRpcEntry> rows;
  rows.reserve(state.interfaces.size());
  for (const auto& [id, iface] : state.interfaces) rows.push_back(rpc_interface_row(state, iface, now, mono_now));
  return rows;
}

double event_frequency(const InstantRing& queue, size_t threshold, base::MonoInstant now) {
  InstantRing recent = queue;  // 48 instants: cheaper to copy than to index
  while (!recent.empty() && rpc_seconds_between(recent.oldest(), now) > kRpcFrequencyWindow) recent.pop_oldest();
  // This also covers an empty ring, whatever the threshold, so oldest() below has an instant to
  // return.
  if (recent.size() <= threshold) return 0.0;
  // The rate is taken over the age of the oldest recent instant, not the whole window: ages 5 s
  // and 2 s give 2 / 5 = 0.4 per second.
  const double age = rpc_seconds_between(recent.oldest(), now);
  // Events that all happened at `now` span no time, and dividing by that would give infinity.
  if (age <= 0.0) return 0.0;
  return static_cast<double>(recent.size()) / age;
}

bool suppress_path_interface(TransportState& state, const Hash16& dest, uint64_t interface_id, double duration,
                             double now) {
  // NaN and infinity are refused too, as either would leave an end time that is never reached.
  if (!std::isfinite(duration) || duration <= 0.0) return false;
  // A second call for the same pair replaces the end even if that brings it forward: 10 s followed
  // by 2 s at the same `now` leaves 2 s.
  state.suppressed_path_interfaces.insert_or_assign(DestinationInterface{dest, interface_id}, now + duration);
  BASE_LOG(debug, kActorTarget, "temporarily suppressing path interface", {"dest", hex(dest)},
           {"interface_id", interface_id}, {"duration", duration});
  return true;
}

std::optional<Hash16> announce_identity_hash(const KnownDestination& entry) {
  if (!entry.public_key) return std::nullopt;
  return crypto::truncated_hash(*entry.public_key);
}

// Destinations that share an identity collapse into one member. Each call hashes every cached key
// again, so compute the set once per request and pass it on, as list_blackholes expects.
IdentitySet verified_identities(const TransportState& state) {
  IdentitySet verified;
  for (const auto& [dest, entry] : state.known_destinations) {
    if (auto identity = announce_identity_hash(entry)) verified.insert(*identity);
  }
  return verified;
}

std::vector<BlackholeRpcEntry> list_blackholes(const TransportState& state, const IdentitySet& verified) {
  std::vector<BlackholeRpcEntry> rows;
  rows.reserve(state.blackhole_table.size());
  for (const auto& [identity, entry] : state.blackhole_table) {
    // An entry without a source is our own, so the transport identity stands in for it.
    rows.push_back(BlackholeRpcEntry{identity, entry.source ? entry.source : state.transport_identity_hash,
                                     entry.created, entry.ttl, entry.reason, entry.reason_label,
                                     verified.contains(identity)});
  }
  return rows;
}

// Only erases; the caller has to publish the change when this returns true.
bool remove_blackhole(TransportState& state, const Hash16& identity_hash) {
  return state.blackhole_table.erase(identity_hash) > 0;
}

bool is_live_blackhole(const BlackholeEntry& entry, double now) {
  // No ttl means no end. An entry created at 100 with a ttl of 10 is live at 109, as 10 > 9, and
  // no longer at 110. A clock set back before `created` makes the age negative and keeps the entry
  // live.
  return !entry.ttl || *entry.ttl > now - entry.created;
}

// Walks the path table, so a cached destination without a path is not returned. The hashes are
// copies, which lets the caller erase paths while going through them.
std::vector<Hash16> destinations_of_identity(const TransportState& state, const Hash16& identity_hash) {
  std::vector<Hash16> dests;
  for (const auto& [dest, path] : state.path_table) {
    auto known = state.known_destinations.find(dest);
    if (known == state.known_destinations.end()) continue;
    if (announce_identity_hash(known->second) == identity_hash) dests.push_back(dest);
  }
  return dests;
}

void sort_recent_announces(std::vector<AnnounceRpcEntry>& rows) {
  // Timestamps are compared with greater, which puts the latest first.
  std::ranges::stable_sort(rows, std::ranges::greater(), &AnnounceRpcEntry::timestamp);
}

size_t sweep_known_destinations(TransportState& state, double now) {
  const size_t before = state.known_destinations.size();
  const size_t removed = std::erase_if(state.known_destinations, [&](const auto& kv) {
    const KnownDestination& entry = kv.second;
    // Checked before any age, so a retained entry or one with a live path stays however long it
    // has been idle.
    if (entry.retained || lookup_live_path(state, kv.first, now)) return false;
    // For a used entry idleness runs from the later of its last use and its announce, so a fresh
    // announce also renews it. An entry idle for exactly the limit stays.
    return entry.last_used ? now - std::max(*entry.last_used, entry.timestamp) > kRpcUsedDestinationMaxIdle
                           : now - entry.timestamp > kRpcUnusedDestinationMaxIdle;
  });
  if (removed > 0) {
    BASE_LOG(debug, kActorTarget, "known-destinations cleanup swept pathless entries", {"removed", removed},
             {"remaining", state.known_destinations.size()}, {"before", before});
  }
  return removed;
}

base::ByteVec remote_status_payload(const TransportState& state, bool include_link_count) {
  try {
    base::RecordWriter packer;
    // MessagePack array headers state their length up front, so this count and the ones below must
    // match what is then written, or a reader would misplace the values that follow.
    packer.array(include_link_count ? 2 : 1);
    packer.array(state.interfaces.size());
    for (const auto& [id, iface] : state.interfaces) {
      const auto [rx, tx] = rpc_traffic_of(state, id, iface);
      packer.array(5);
      // Online and the numbers go out as text, so each of the five pairs holds two strings.
      rpc_pack_status_pair(packer, "name", iface.name);
      rpc_pack_status_pair(packer, "online", rpc_is_online(iface) ? "true" : "false");
      rpc_pack_status_pair(packer, "rxb", std::to_string(rx));
      rpc_pack_status_pair(packer, "txb", std::to_string(tx));
      rpc_pack_status_pair(packer, "bitrate", std::to_string(iface.bitrate));
    }
    if (include_link_count) packer.u64(state.link_table.size());
    return packer.take();
  } catch (const std::exception&) {
    // An empty result stands for failure. It cannot be mistaken for a payload, since even a status
    // without interfaces has its array headers.
    return {};
  }
}

base::ByteVec remote_path_payload(const TransportState& state, const std::optional<Hash16>& destination,
                                  std::optional<uint8_t> max_hops) {
  try {
    // The rows are picked first because the array header needs their number. The pointers hold as
    // the table is not changed before they are read.
    std::vector<const PathTable::Map::value_type*> selected;
    for (const auto& kv : state.path_table) {
      // An absent filter lets every path through, and with both given a path must pass both. A
      // path with exactly `max_hops` hops is kept.
      if (destination && *destination != kv.first) continue;
      if (max_hops && kv.second.hops > *max_hops) continue;
      selected.push_back(&kv);
    }
    base::RecordWriter packer;
    packer.array(selected.size());
    for (const auto* kv : selected) {
      packer.array(4);
      packer.text(hex(kv->first));
      packer.u64(kv->second.hops);
      packer.f64(kv->second.timestamp);
      auto iface = state.interfaces.find(kv->second.interface_id);
      // An unregistered interface is sent as an empty name, unlike the made-up one in
      // list_path_table.
      packer.text(iface == state.interfaces.end() ? std::string_view() : iface->second.name);
    }
    return packer.take();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace rns::transport
