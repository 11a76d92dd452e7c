#include "rns-transport/actor/maintenance.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <compare>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/announce.hpp"
#include "rns-transport/actor/announce.hpp"
#include "rns-transport/actor/announce_queues.hpp"
#include "rns-transport/actor/deregistration.hpp"
#include "rns-transport/actor/destination_budget.hpp"
#include "rns-transport/actor/held_releases.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/memory_release.hpp"
#include "rns-transport/actor/outbound.hpp"
#include "rns-transport/actor/persistence/persistence.hpp"
#include "rns-transport/actor/persistence/save.hpp"
#include "rns-transport/actor/transmit.hpp"
#include "rns-wire/packet.hpp"

namespace rns::transport {

namespace {

constexpr double kStartupGrace = 3.0;
constexpr double kAnnounceRetransmitPeriod = 1.0;
constexpr double kHeldReleasePeriod = 5.0;
constexpr double kPathWaiterTimeout = 15.0;
constexpr double kPathRequestBookkeepingAge = 120.0;
constexpr size_t kMaxPathRequestTags = 32'000;

// Often enough that a node killed at any moment comes back with the paths it held a minute
// before, even past a save still in flight; the save is one file, off the actor.
constexpr double kRoutingSavePeriod = 30.0;
constexpr double kTableCullPeriod = 5.0;
constexpr size_t kMaxPathsPerCull = 100;
constexpr size_t kMaxTunnelsPerCull = 50;
constexpr double kReverseEntryTimeout = 480.0;
// A reverse table of millions of entries (after a flood) is walked in a bounded number of
// passes. The next walk waits until the oldest entry kept can expire, and at most nine times
// as long as the last walk took, so entries of interfaces that have gone still leave.
constexpr size_t kPassesPerReverseWalk = 80;
constexpr double kReverseWalkRestFactor = 9.0;
// A cull that freed this many entries hands the freed pages back to the system.
constexpr size_t kReleaseMemoryAfter = 65'536;
constexpr double kTunnelPathMaxAge = 28'800.0;
constexpr double kValidatedLinkTimeout = 900.0;
constexpr double kRediscoveryThrottle = 20.0;
constexpr double kRediscoveryInterval = 0.5;
constexpr size_t kRediscoveryTagLength = 16;
constexpr double kBlackholeExpiryPeriod = 60.0;
constexpr double kRateExpiryPeriod = 60.0;
constexpr double kRateEntryMaxAge = 3'600.0;
constexpr double kInterfaceRatePeriod = 1.0;
constexpr double kReceiptCheckPeriod = 1.0;
constexpr double kHashlistRotationPeriod = 300.0;
constexpr double kUsedDestinationMaxIdle = 756'000.0;
constexpr double kUnusedDestinationMaxIdle = 360.0;
constexpr double kCacheSweepPeriod = 900.0;
constexpr base::MonoDuration kCacheSweepMinAge = std::chrono::seconds(300);

// Runs `job` when `period` seconds have passed since `stamp`, then stamps it with the pass
// time (not stamp + period, so a job late by several periods runs once).
template <typename Job>
void run_if_due(double& stamp, double period, double t, Job&& job) {
  if (t - stamp < period) return;
  job();
  stamp = t;
}

// The same gate for a job that may stop short: it is stamped once a run has finished, so an
// unfinished one goes on at the next pass.
template <typename Job>
void run_until_done_if_due(double& stamp, double period, double t, Job&& job) {
  if (t - stamp < period) return;
  if (job()) stamp = t;
}

// The same gate for a job that walks its tables over several passes: starts a run when the
// job is due and none is in progress, and says whether it did.
template <typename Run>
bool begin_run_if_due(Run& run, double& stamp, double period, double t) {
  if (run.running || t - stamp < period) return false;
  run = Run{};
  run.running = true;
  run.started_at = t;
  stamp = t;
  return true;
}

// ---- The jobs, in pass order ----

void complete_startup_grace(TransportState& state, double t) {
  if (state.startup_grace_done || state.first_interface_at <= 0.0) return;
  if (t - state.first_interface_at < kStartupGrace) return;
  state.startup_grace_done = true;
  BASE_LOG(debug, kMaintenanceTarget, "startup grace period complete, cache cleaning enabled");
}

// Lets one held announce per interface through once its burst has passed. It re-enters the
// pipeline past the access-code check: its code was verified and removed when it arrived.
void release_held_announces(TransportState& state) {
  for (auto& [id, iface] : state.interfaces) {
    if (deregistration_pending(state, id)) continue;  // found closed or offline during this pass
    auto held = take_release_candidate(iface.ingress, *state.clock);
    if (!held) continue;
    BASE_LOG(debug, kMaintenanceTarget, "releasing held announce", {"dest", hex(held->destination_hash)},
             {"interface", id});
    process_released_announce(state, std::move(*held));
  }
}

// ---- Routing-state save trigger ----

void trigger_routing_state_save(TransportState& state, double t) {
  note_failed_routing_save(state);
  if (!state.storage_dir || !state.routing_state_dirty) return;
  if (t - state.last_routing_save_at < kRoutingSavePeriod) return;
  schedule_routing_state_save(state);
}

// ---- Routing-table cull ----

uint64_t newest_emission_time(const std::vector<RandomBlob>& blobs) {
  uint64_t newest = 0;
  for (const RandomBlob& blob : blobs) newest = std::max(newest, identity::announce_emission_time(blob));
  return newest;
}

// ---- Walks over the tables ----

TunnelPathsWalk every_tunnel(const TransportState& state) {
  TunnelPathsWalk walk;
  for (const auto& [id, tunnel] : state.tunnel_table) walk.tunnels.push_back(id);
  return walk;
}

// A slice of a walk over the paths of the tunnels in `walk` (tunnels that have gone are
// skipped); `visit(tunnel_id, destination, path)` returns true to erase the path. True when
// every tunnel is done.
template <typename Visit>
bool walk_tunnel_paths(TransportState& state, TunnelPathsWalk& walk, size_t& budget, Visit&& visit) {
  while (!walk.tunnels.empty()) {
    if (budget == 0) return false;
    const Hash32 id = walk.tunnels.back();
    if (auto tunnel = state.tunnel_table.find(id); tunnel != state.tunnel_table.end()) {
      const bool walked = walk_slice(tunnel->second.paths, walk.cursor, budget,
                                     [&](const Hash16& destination, const TunnelPath& path) {
                                       return visit(id, destination, path);
                                     });
      if (!walked) return false;
    }
    walk.tunnels.pop_back();
    walk.cursor = TableCursor{};
  }
  return true;
}

// The cull judges every entry by the time its run began. Its stages keep the order in which
// the tables depend on each other: tunnel paths are judged against the path table before
// the paths of unregistered interfaces leave it. Expired paths would not count as live
// there anyway, so expired and unregistered paths go in one walk.

bool is_registered(const TransportState& state, uint64_t interface_id) {
  return state.interfaces.contains(interface_id);
}

// Slots sized for a flood would otherwise stay with the table for good, and the heap the
// flood's packets used with the process. The table grows at seven eighths full and shrinks
// below an eighth, so steady traffic never moves it back and forth; the trim (which locks
// the allocator) waits for a table that has shrunk.
void shrink_reverse_table(TransportState& state, const TableCullRun& run) {
  auto& table = state.reverse_table;
  if (table.capacity() > 64 && table.size() < table.capacity() / 8) {
    table.shrink_to_fit();
    if (run.removed_reverse_entries >= kReleaseMemoryAfter) run_blocking_job(state, [] { malloc_trim(0); });
  }
}

// The walk's share of a pass: the cull's budget, or more for a table too large to be walked
// in kPassesPerReverseWalk passes with it.
size_t reverse_walk_budget(const TransportState& state, size_t budget) {
  const auto& table = state.reverse_table;
  const size_t steps = table.size() + table.capacity() / kBucketsPerStep;
  return std::max(budget, steps / kPassesPerReverseWalk);
}

// Expired entries are found by walking the table: a queue of them in forwarding order
// would cost every forwarded packet a third more memory, and its expiry a random lookup per
// entry, millions at once after a flood.
bool cull_reverse_entries(TransportState& state, TableCullRun& run, size_t& budget, double t) {
  const double cutoff = run.started_at - kReverseEntryTimeout;
  MaintenanceProgress& progress = state.maintenance;
  if (run.cursor.bucket_count == 0) {
    // A wall clock set back before the rest began ends it.
    const bool resting = t < progress.reverse_walk_rests_until && t >= progress.reverse_walk_ended_at;
    if (resting) {
      shrink_reverse_table(state, run);
      return true;
    }
    run.oldest_reverse_kept = run.started_at;
  }
  size_t walk_budget = reverse_walk_budget(state, budget);
  const size_t granted = walk_budget;
  const bool done = state.reverse_table.walk(run.cursor, walk_budget, [&](const Hash16&, const ReverseEntry& entry) {
    const bool gone = entry.timestamp <= cutoff || !is_registered(state, entry.receiving_interface) ||
                      !is_registered(state, entry.outbound_interface);
    run.removed_reverse_entries += gone;
    if (!gone) run.oldest_reverse_kept = std::min(run.oldest_reverse_kept, entry.timestamp);
    return gone;
  });
  budget -= std::min(budget, granted - walk_budget);
  if (!done) return false;
  progress.reverse_walk_ended_at = t;
  progress.reverse_walk_rests_until = std::min(t + kReverseWalkRestFactor * std::max(0.0, t - run.started_at),
                                               run.oldest_reverse_kept + kReverseEntryTimeout);
  shrink_reverse_table(state, run);
  return true;
}

bool cull_expired_tunnels(TransportState& state, TableCullRun& run, size_t& budget) {
  return walk_slice(state.tunnel_table, run.cursor, budget, [&](const Hash32&, const TunnelEntry& tunnel) {
    if (tunnel.expires > run.started_at || run.expired_tunnels >= kMaxTunnelsPerCull) return false;
    ++run.expired_tunnels;
    return true;
  });
}

// A tunnel path goes when it is old, or when a live path learnt from a newer announce has
// taken its place.
bool tunnel_path_is_stale(const TransportState& state, const Hash16& destination, const TunnelPath& path,
                          double t) {
  if (t > path.timestamp + kTunnelPathMaxAge) return true;
  auto live = state.path_table.find(destination);
  if (live == state.path_table.end() || live->second.expires < t) return false;
  return newest_emission_time(path.random_blobs) < newest_emission_time(live->second.random_blobs);
}

bool cull_stale_tunnel_paths(TransportState& state, TableCullRun& run, size_t& budget) {
  const bool done = walk_tunnel_paths(state, run.tunnel_paths, budget,
                                      [&](const Hash32& id, const Hash16& destination, const TunnelPath& path) {
    if (!tunnel_path_is_stale(state, destination, path, run.started_at)) return false;
    BASE_LOG(info, kMaintenanceTarget, "removed stale tunnel path", {"dest", hex(destination)},
             {"tunnel", hex(base::ByteSpan(id).first(16))});
    run.removed_tunnel_paths = true;
    return true;
  });
  if (done && run.removed_tunnel_paths) state.routing_state_dirty = true;
  return done;
}

bool cull_suppressions(TransportState& state, TableCullRun& run, size_t& budget) {
  return walk_slice(state.suppressed_path_interfaces, run.cursor, budget,
                    [&](const DestinationInterface&, double until) { return until <= run.started_at; });
}

// At most a cap of expired paths per run; every path of an interface that is gone.
bool cull_paths(TransportState& state, TableCullRun& run, size_t& budget) {
  return walk_slice(state.path_table, run.cursor, budget, [&](const Hash16& destination, const PathEntry& path) {
    const bool expired = path.expires < run.started_at && run.expired_paths < kMaxPathsPerCull;
    if (expired) {
      ++run.expired_paths;
    } else if (is_registered(state, path.interface_id)) {
      return false;
    }
    state.path_states.erase(destination);
    return true;
  });
}

bool cull_orphan_path_states(TransportState& state, TableCullRun& run, size_t& budget) {
  return walk_slice(state.path_states, run.cursor, budget,
                    [&](const Hash16& destination, uint8_t) { return !state.path_table.contains(destination); });
}

// Links over an interface that is gone leave quietly. Validated links go after 900 s without
// traffic; unvalidated ones at their proof deadline, and those are kept for re-discovery.
bool cull_links(TransportState& state, TableCullRun& run, size_t& budget) {
  const double now = run.started_at;
  return walk_slice(state.link_table, run.cursor, budget, [&](const Hash16&, const LinkEntry& link) {
    if (!is_registered(state, link.receiving_interface) || !is_registered(state, link.outbound_interface)) {
      return true;
    }
    if (link.validated ? link.timestamp > now - kValidatedLinkTimeout : now <= link.proof_deadline) return false;
    if (!link.validated) {
      run.unanswered_links.push_back(UnansweredLink{link.destination_hash, link.outbound_interface,
                                                    link.receiving_interface, link.remaining_hops, link.taken_hops,
                                                    link.next_hop});
    }
    return true;
  });
}

// ---- Link re-discovery ----

// Decides, for a link that was never proven, whether to ask for its destination again and
// on which interface not to; nothing when a request went out under 20 s ago or the path
// is not the likely culprit.
std::optional<RediscoveryRequest> rediscovery_for(TransportState& state, const UnansweredLink& record,
                                                   double t) {
  const Hash16& destination = record.destination_hash;
  auto last_request = state.path_request_times.find(destination);
  const double p = last_request == state.path_request_times.end() ? 0.0 : last_request->second;
  RediscoveryRequest request{std::nullopt, destination};
  if (const PathEntry* live = lookup_live_path(state, destination)) {
    if (t - p < kRediscoveryThrottle) return std::nullopt;
    if (record.taken_hops != 0) {
      if (record.taken_hops != 1 && live->hops != 1) return std::nullopt;
      request.blocked_interface = record.receiving_interface;
      if (state.transport_enabled) {
        auto blocked = state.interfaces.find(record.receiving_interface);
        const bool boundary = blocked != state.interfaces.end() && blocked->second.mode == InterfaceMode::Boundary;
        if (!boundary) state.path_states.insert_or_assign(destination, kPathStateUnresponsive);
      }
    }
  }
  if (!state.transport_enabled) {
    if (auto path = state.path_table.find(destination); path != state.path_table.end()) {
      path->second.expires = 0.0;
      retain_unexpired(state);
    }
  }
  return request;
}

void queue_rediscovery(TransportState& state, const std::vector<UnansweredLink>& records, double t) {
  std::unordered_set<Hash16, base::ArrayHash> queued_this_run;
  for (const UnansweredLink& record : records) {
    auto request = rediscovery_for(state, record, t);
    if (!request) continue;
    const std::string blocked = request->blocked_interface ? std::to_string(*request->blocked_interface) : "none";
    BASE_LOG(debug, kMaintenanceTarget, "unvalidated link expired -- queued re-discovery", {"dest", hex(request->destination)},
             {"blocked_interface", blocked});
    if (!queued_this_run.insert(request->destination).second) continue;
    if (state.rediscovery_queue.size() >= kMaxRediscoveryRequests) {
      BASE_LOG(trace, kMaintenanceTarget, "dropping queued discovery path request because queue is full",
               {"dest", hex(request->destination)});
      continue;
    }
    if (state.rediscovery_queue.empty()) state.last_rediscovery_sent_at = t;
    state.rediscovery_queue.push_back(*request);
  }
}

// An interface that has just gone down (a client reconnecting) strands the links relayed over
// it, and their ends will ask again over the same path: the paths of their destinations are
// asked for over the other interfaces at once, so that another route's answer stands in for
// them by then. Work is done only on the change, once per link.
void rediscover_links_of_lost_interfaces(TransportState& state, double t) {
  if (!state.interfaces_seen_down.empty()) {
    std::erase_if(state.interfaces_seen_down, [&](uint64_t id) { return !state.interfaces.contains(id); });
  }
  std::vector<uint64_t> lost;
  for (const auto& [id, iface] : state.interfaces) {
    const bool down = iface.online && !iface.online->load();
    if (!down) {
      state.interfaces_seen_down.erase(id);
    } else if (state.interfaces_seen_down.insert(id).second) {
      lost.push_back(id);
    }
  }
  if (lost.empty() || !state.transport_enabled) return;
  std::unordered_set<Hash16, base::ArrayHash> queued;
  for (const auto& [link_id, link] : state.link_table) {
    if (!link.validated || std::find(lost.begin(), lost.end(), link.outbound_interface) == lost.end()) continue;
    const PathEntry* path = lookup_live_path(state, link.destination_hash);
    if (!path || path->interface_id != link.outbound_interface || !queued.insert(link.destination_hash).second) continue;
    if (state.rediscovery_queue.size() >= kMaxRediscoveryRequests) break;
    BASE_LOG(debug, kMaintenanceTarget, "interface of a relayed link went down -- queued re-discovery",
             {"dest", hex(link.destination_hash)}, {"blocked_interface", link.outbound_interface});
    if (state.rediscovery_queue.empty()) state.last_rediscovery_sent_at = t - kRediscoveryInterval;
    state.rediscovery_queue.push_back(RediscoveryRequest{link.outbound_interface, link.destination_hash});
  }
}

// Takes this pass's slice of a cull run, stage after stage while the budget lasts. The
// re-discovery requests of the run are queued at the pass that ends it, `t`.
void continue_cull(TransportState& state, double t) {
  using Stage = TableCullRun::Stage;
  TableCullRun& run = state.maintenance.cull;
  size_t budget = state.maintenance.steps_per_pass;
  while (run.running) {
    bool stage_done = false;
    switch (run.stage) {
      case Stage::ReverseEntries:
        stage_done = cull_reverse_entries(state, run, budget, t);
        break;
      case Stage::Tunnels:
        stage_done = cull_expired_tunnels(state, run, budget);
        break;
      case Stage::TunnelPaths:
        stage_done = cull_stale_tunnel_paths(state, run, budget);
        break;
      case Stage::Suppressions:
        stage_done = cull_suppressions(state, run, budget);
        break;
      case Stage::Paths:
        stage_done = cull_paths(state, run, budget);
        break;
      case Stage::PathStates:
        stage_done = cull_orphan_path_states(state, run, budget);
        break;
      case Stage::Links:
        stage_done = cull_links(state, run, budget);
        break;
    }
    if (!stage_done) return;
    run.cursor = TableCursor{};
    if (run.stage == Stage::Links) {
      queue_rediscovery(state, run.unanswered_links, t);
      run.running = false;
      return;
    }
    run.stage = static_cast<Stage>(static_cast<uint8_t>(run.stage) + 1);
    if (run.stage == Stage::TunnelPaths) run.tunnel_paths = every_tunnel(state);
  }
}

// ---- Bookkeeping ----

void expire_blackholes(TransportState& state) {
  const double now = now_timestamp(state);
  const size_t removed = std::erase_if(state.blackhole_table, [&](const auto& kv) {
    return kv.second.ttl && now - kv.second.created >= *kv.second.ttl;
  });
  if (removed > 0) live_blackhole_entries(state);
  state.routing_state_dirty = true;
}

void continue_rate_expiry(TransportState& state) {
  TableWalkRun& run = state.maintenance.rate_expiry;
  if (!run.running) return;
  size_t budget = state.maintenance.slow_job_steps_per_pass();
  const double cutoff = run.started_at - kRateEntryMaxAge;
  run.running = !walk_slice(state.rate_table, run.cursor, budget,
                            [&](const Hash16&, const RateEntry& entry) { return entry.last <= cutoff; });
}

// Record 0 is every interface's together; a frame still in the inbox when its interface was
// forgotten leaves a record behind, which goes here.
void sample_interface_rates(TransportState& state) {
  std::erase_if(state.interface_traffic,
                [&](const auto& kv) { return kv.first != 0 && !state.interfaces.contains(kv.first); });
  for (auto& [id, traffic] : state.interface_traffic) {
    traffic.rx_rate = static_cast<double>(traffic.rx_bytes - traffic.rx_bytes_at_sample);
    traffic.tx_rate = static_cast<double>(traffic.tx_bytes - traffic.tx_bytes_at_sample);
    traffic.rx_bytes_at_sample = traffic.rx_bytes;
    traffic.tx_bytes_at_sample = traffic.tx_bytes;
  }
}

void fail_timed_out_receipts(TransportState& state) {
  const base::MonoInstant now = state.clock->now_mono();
  state.receipts.for_each([&](wire::PacketReceipt& receipt) {
    if (receipt.status != wire::ReceiptStatus::Sent || !receipt.timeout) return;
    if (now - receipt.sent_at <= *receipt.timeout) return;
    receipt.status = wire::ReceiptStatus::Failed;
    receipt.concluded_at = now;
    if (auto callback = std::exchange(receipt.timeout_callback, nullptr)) callback(receipt);
  });
}

// The table keeps itself within its cap as receipts are filed.
void check_receipts(TransportState& state) {
  fail_timed_out_receipts(state);
  state.receipts.erase_if([](const wire::PacketReceipt& receipt) { return receipt.status != wire::ReceiptStatus::Sent; });
}

// Known destinations that are not retained, have no live path and have not been heard (or
// used) for long go, a slice per pass from the hash-list rotation on.
void continue_known_destination_sweep(TransportState& state) {
  KnownDestinationSweepRun& run = state.maintenance.known_destination_sweep;
  if (!run.running) return;
  size_t budget = state.maintenance.slow_job_steps_per_pass();
  const double now = run.started_at;
  auto& known = state.known_destinations;
  const bool done = walk_slice(known, run.cursor, budget, [&](const Hash16& destination, const KnownDestination& entry) {
    if (entry.retained) return false;
    if (auto path = state.path_table.find(destination); path != state.path_table.end() && path->second.expires >= now) {
      return false;
    }
    const bool idle = entry.last_used ? now - std::max(*entry.last_used, entry.timestamp) > kUsedDestinationMaxIdle
                                      : now - entry.timestamp > kUnusedDestinationMaxIdle;
    run.removed += idle;
    return idle;
  });
  if (!done) return;
  run.running = false;
  if (run.removed == 0) return;
  BASE_LOG(debug, kMaintenanceTarget, "known-destinations cleanup swept pathless entries", {"removed", run.removed},
           {"remaining", known.size()}, {"before", run.before});
}

// ---- Announce-cache sweep trigger ----

// The hashes are collected a slice per pass, as the cull walks; the sweep job builds its set
// of them on the blocking pool. A hash that a table takes up behind the walk is missed, as
// one taken up while the job runs always was; its file goes only when it is old.
bool gather_hashes_to_keep(TransportState& state, CacheSweepGatherRun& run, size_t& budget) {
  using Stage = CacheSweepGatherRun::Stage;
  // The walks erase nothing.
  auto keep = [&](const std::optional<Hash32>& hash) {
    if (hash) run.keep.push_back(*hash);
    return false;
  };
  auto keep_persisted = [&](const std::optional<base::ByteVec>& hash) {
    if (hash && hash->size() == 32) keep(base::to_array<32>(*hash));
  };
  for (;;) {
    switch (run.stage) {
      case Stage::Paths:
        if (!walk_slice(state.path_table, run.cursor, budget,
                        [&](const Hash16&, const PathEntry& path) { return keep(path.packet_hash); })) {
          return false;
        }
        run.tunnel_paths = every_tunnel(state);
        break;
      case Stage::TunnelPaths:
        if (!walk_tunnel_paths(state, run.tunnel_paths, budget,
                               [&](const Hash32&, const Hash16&, const TunnelPath& path) { return keep(path.packet_hash); })) {
          return false;
        }
        break;
      case Stage::KnownDestinations:
        if (!walk_slice(state.known_destinations, run.cursor, budget, [&](const Hash16&, const KnownDestination& known) {
              return known.retained ? keep(known.packet_hash) : false;
            })) {
          return false;
        }
        break;
      case Stage::StagedPaths:
        // Staged records wait in vectors that a registration rewrites: read them in one go.
        for (const PersistedPathEntry& entry : state.staged_path_entries) keep_persisted(entry.packet_hash);
        break;
      case Stage::StagedTunnels:
        for (const PersistedTunnelEntry& tunnel : state.staged_tunnel_entries) {
          for (const PersistedTunnelPath& path : tunnel.paths) keep_persisted(path.packet_hash);
        }
        return true;
    }
    run.cursor = TableCursor{};
    run.stage = static_cast<Stage>(static_cast<uint8_t>(run.stage) + 1);
  }
}

// Its stamp stays put while a sweep is in flight, so the check repeats every pass.
void trigger_cache_sweep(TransportState& state, double t) {
  CacheSweepGatherRun& run = state.maintenance.cache_sweep_gather;
  if (!run.running) {
    if (t - state.last_cache_sweep_at < kCacheSweepPeriod) return;
    if (state.shared_instance_client || !state.storage_dir) return;
    if (state.cache_sweep_in_flight->load()) {
      BASE_LOG(trace, kPersistenceTarget, "announce-cache sweep already in flight; retry next pass");
      return;
    }
    state.cache_sweep_in_flight->store(true);
    run = CacheSweepGatherRun{};
    run.running = true;
    run.started_at = t;
    run.keep.reserve(state.path_table.size());
    state.last_cache_sweep_at = t;
  }
  size_t budget = state.maintenance.steps_per_pass;
  if (!gather_hashes_to_keep(state, run, budget)) return;
  run.running = false;
  if (!state.storage_dir) {
    state.cache_sweep_in_flight->store(false);
    return;
  }
  CacheSweepJob job{*state.storage_dir, {}, kCacheSweepMinAge, state.cache_sweep_in_flight};
  run_blocking_job(state, [job = std::move(job), keep = std::exchange(run.keep, {})]() mutable {
    job.keep_hashes.insert(keep.begin(), keep.end());
    clean_cached_announces(std::move(job));
  });
}

void expire_path_waiters(TransportState& state, double t) {
  for (auto it = state.path_waiters.begin(); it != state.path_waiters.end();) {
    auto& waiters = it->second;
    std::erase_if(waiters, [&](PathWaiter& waiter) {
      if (t - waiter.registered_at < kPathWaiterTimeout) return false;
      (void)waiter.reply.send(false);  // a receiver that has gone is dropped the same way
      return true;
    });
    it = waiters.empty() ? state.path_waiters.erase(it) : std::next(it);
  }
}

void expire_path_request_times(TransportState& state, double t) {
  std::erase_if(state.path_request_times,
                [&](const auto& kv) { return t - kv.second >= kPathRequestBookkeepingAge; });
}

void expire_discovery_requests(TransportState& state, double t) {
  std::erase_if(state.discovery_requests, [&](const auto& kv) { return kv.second.deadline <= t; });
}

// Aged tags go a slice per pass; the cap holds on every pass. It keeps the newest tags, so
// aged ones the walk has not reached yet are the first it drops.
void expire_path_request_tags(TransportState& state, double t) {
  auto& tags = state.path_request_tags;
  TableWalkRun& run = state.maintenance.tag_expiry;
  if (!run.running) run = TableWalkRun{true, t, TableCursor{}};
  size_t budget = state.maintenance.tag_steps_per_pass();
  run.running = !walk_slice(tags, run.cursor, budget, [&](const base::ByteVec&, double stamp) {
    return run.started_at - stamp >= kPathRequestBookkeepingAge;
  });
  if (tags.size() <= kMaxPathRequestTags) return;
  // Erasing one element leaves the iterators to the others valid.
  std::vector<decltype(state.path_request_tags)::iterator> by_age;
  by_age.reserve(tags.size());
  for (auto it = tags.begin(); it != tags.end(); ++it) by_age.push_back(it);
  const auto excess = static_cast<std::ptrdiff_t>(tags.size() - kMaxPathRequestTags);
  std::nth_element(by_age.begin(), by_age.begin() + excess, by_age.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a->second, b->second) < 0;
  });
  for (auto it = by_age.begin(); it != by_age.begin() + excess; ++it) tags.erase(*it);
}

// One queued re-discovery per 0.5 s. Without a blocked interface all interfaces share one
// tag; otherwise each request draws its own.
void send_queued_rediscovery(TransportState& state, double t) {
  if (state.rediscovery_queue.empty() || t - state.last_rediscovery_sent_at < kRediscoveryInterval) return;
  const RediscoveryRequest request = state.rediscovery_queue.front();
  state.rediscovery_queue.pop_front();
  state.last_rediscovery_sent_at = t;
  if (!request.blocked_interface) {
    const base::ByteVec tag = crypto::random_bytes(kRediscoveryTagLength);
    broadcast_path_request(state, request.destination, std::nullopt, base::ByteSpan(tag), false);
  } else {
    broadcast_path_request(state, request.destination, request.blocked_interface, std::nullopt, false);
  }
  note_own_path_request(state, request.destination);
}

}  // namespace

void make_periodic_jobs_due(TransportState& state) {
  state.last_table_cull_at = 0.0;
  state.last_interface_rate_at = 0.0;
  state.last_receipt_check_at = 0.0;
  state.last_announce_retransmit_at = 0.0;
  state.last_hashlist_rotation_at = 0.0;
  state.last_cache_sweep_at = 0.0;
  state.last_blackhole_expiry_at = 0.0;
  state.last_rate_expiry_at = 0.0;
  state.last_held_release_at = 0.0;
}

// The fixed order of the pass: start-up grace; routing-state save trigger; routing-table
// cull; paths given back to interfaces that are up again; re-discovery for the links of
// interfaces that went down; announce-table retransmission; held-announce release; announce-queue pruning;
// blackhole expiry; rate-table expiry; interface traffic rates; receipt timeouts; hash-list
// rotation with the known-destinations sweep; announce-cache sweep; path waiters;
// path-request times; discovery path requests; path-request tags; one queued re-discovery
// request; one queued announce per interface; the freed heap handed back once many interfaces
// went. The cull, the rate-table expiry, the known-destinations sweep and the tag expiry walk
// their tables a budget of steps per pass: once begun, a run goes on at its place in every
// pass until it is done.
void run_maintenance_pass(TransportState& state) {
  const double t = now_timestamp(state);
  complete_startup_grace(state, t);
  trigger_routing_state_save(state, t);
  if (begin_run_if_due(state.maintenance.cull, state.last_table_cull_at, kTableCullPeriod, t)) {
    state.routing_state_dirty = true;
    enforce_destination_budget(state);  // paths restored from a tunnel or the routing files too
  }
  continue_cull(state, t);
  restore_paths_of_returned_interfaces(state);
  rediscover_links_of_lost_interfaces(state, t);
  run_until_done_if_due(state.last_announce_retransmit_at, kAnnounceRetransmitPeriod, t,
                        [&] { return retransmit_announce_table(state, t); });
  run_if_due(state.last_held_release_at, kHeldReleasePeriod, t, [&] { release_held_announces(state); });
  prune_announce_queues(state, t);
  run_if_due(state.last_blackhole_expiry_at, kBlackholeExpiryPeriod, t, [&] { expire_blackholes(state); });
  begin_run_if_due(state.maintenance.rate_expiry, state.last_rate_expiry_at, kRateExpiryPeriod, t);
  continue_rate_expiry(state);
  run_if_due(state.last_interface_rate_at, kInterfaceRatePeriod, t, [&] { sample_interface_rates(state); });
  run_if_due(state.last_receipt_check_at, kReceiptCheckPeriod, t, [&] { check_receipts(state); });
  if (state.startup_grace_done) {
    run_if_due(state.last_hashlist_rotation_at, kHashlistRotationPeriod, t, [&] {
      state.packet_hashlist.rotate();
      if (state.maintenance.known_destination_sweep.running || state.known_destinations.empty()) return;
      state.maintenance.known_destination_sweep =
          KnownDestinationSweepRun{{true, t, TableCursor{}}, state.known_destinations.size(), 0};
    });
  }
  continue_known_destination_sweep(state);
  trigger_cache_sweep(state, t);
  expire_path_waiters(state, t);
  expire_path_request_times(state, t);
  expire_discovery_requests(state, t);
  expire_path_request_tags(state, t);
  send_queued_rediscovery(state, t);
  send_queued_announces(state, t);
  release_memory_if_due(state, t);
}

namespace {

bool interface_traffic_settled(const TransportState& state) {
  for (const auto& [id, traffic] : state.interface_traffic) {
    if (traffic.rx_rate != 0.0 || traffic.tx_rate != 0.0) return false;
    if (traffic.rx_bytes != traffic.rx_bytes_at_sample || traffic.tx_bytes != traffic.tx_bytes_at_sample) return false;
  }
  return true;
}

bool walk_under_way(const MaintenanceProgress& progress) {
  return progress.cull.running || progress.rate_expiry.running || progress.known_destination_sweep.running ||
         progress.cache_sweep_gather.running || progress.tag_expiry.running;
}

bool routing_tables_empty(const TransportState& state) {
  return state.reverse_table.empty() && state.tunnel_table.empty() &&
         state.suppressed_path_interfaces.empty() && state.path_table.empty() && state.path_states.empty() &&
         state.link_table.empty();
}

bool holds_announces(const TransportState& state) {
  return std::any_of(state.interfaces.begin(), state.interfaces.end(),
                     [](const auto& kv) { return !kv.second.ingress.ingress_held.empty(); });
}

}  // namespace

std::optional<double> quiet_until(const TransportState& state) {
  if (walk_under_way(state.maintenance) || !state.announce_table.empty() || !state.receipts.empty() ||
      !state.path_waiters.empty() || !state.rediscovery_queue.empty() || !interface_traffic_settled(state)) {
    return std::nullopt;
  }
  if (state.routing_save_in_flight->load() || state.cache_sweep_in_flight->load()) return std::nullopt;
  for (const auto& [id, iface] : state.interfaces) {
    if (!iface.announce_queue.empty()) return std::nullopt;
  }
  double due = std::numeric_limits<double>::infinity();
  auto at = [&](double when) { due = std::min(due, when); };
  // The cull and the held-announce release have nothing to do on empty tables, and whatever
  // would fill them arrives as a command, which ends the quiet.
  if (!routing_tables_empty(state)) at(state.last_table_cull_at + kTableCullPeriod);
  if (holds_announces(state)) at(state.last_held_release_at + kHeldReleasePeriod);
  at(state.last_blackhole_expiry_at + kBlackholeExpiryPeriod);
  at(state.last_rate_expiry_at + kRateExpiryPeriod);
  if (state.storage_dir && !state.shared_instance_client) at(state.last_cache_sweep_at + kCacheSweepPeriod);
  if (state.startup_grace_done) {
    at(state.last_hashlist_rotation_at + kHashlistRotationPeriod);
  } else if (state.first_interface_at > 0.0) {
    at(state.first_interface_at + kStartupGrace);
  }
  if (state.storage_dir && state.routing_state_dirty) at(state.last_routing_save_at + kRoutingSavePeriod);
  if (auto release = memory_release_due(state)) at(*release);
  for (const auto& [destination, asked] : state.path_request_times) at(asked + kPathRequestBookkeepingAge);
  for (const auto& [destination, request] : state.discovery_requests) at(request.deadline);
  for (const auto& [tag, stamp] : state.path_request_tags) at(stamp + kPathRequestBookkeepingAge);
  return due;
}

void live_blackhole_entries(TransportState& state) {
  const double now = now_timestamp(state);
  std::unordered_set<Hash16, base::ArrayHash> live;
  for (const auto& [identity, entry] : state.blackhole_table) {
    if (!entry.ttl || *entry.ttl > now - entry.created) live.insert(identity);
  }
  std::unique_lock lock(state.blackholed_identities->mu);
  state.blackholed_identities->hashes = std::move(live);
}

}  // namespace rns::transport
