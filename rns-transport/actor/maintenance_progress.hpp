#pragma once
// Where the maintenance jobs that walk big tables stand between passes. Each such job walks
// at most a budget of entries per pass and goes on where it stopped at the next one, judging
// every entry by the time its run began, so a finished run removes what one pass at that time
// would have removed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "rns-transport/actor/table_walk.hpp"

namespace rns::transport {

// Steps the routing-table cull may take in one pass: a table of 100,000 paths is culled
// within the cull's 5 s period. The announce-cache sweep's collection takes as many, to
// keep short the time in which a hash can escape it; the path-request tags, walked over and
// over, a quarter; the rate-table expiry and the known-destinations sweep an eighth.
inline constexpr size_t kMaintenanceStepsPerPass = 8192;

// What re-discovery needs of an unvalidated link entry removed by the cull.
struct UnansweredLink {
  base::Hash16 destination_hash{};
  uint64_t outbound_interface = 0;
  uint64_t receiving_interface = 0;
  uint8_t remaining_hops = 0;
  uint8_t taken_hops = 0;
  std::optional<base::Hash16> next_hop;
};

// A run of one walking job.
struct TableWalkRun {
  bool running = false;
  double started_at = 0.0;  // Unix seconds: the pass time every entry is judged by
  TableCursor cursor;
};

// The paths of several tunnels, one tunnel after another (the tunnels are few, but one may
// hold every path learnt over its interface).
struct TunnelPathsWalk {
  std::vector<base::Hash32> tunnels;  // still to walk, the current one last
  TableCursor cursor;                 // in the current tunnel's paths
};

// The routing-table cull, one table after another.
struct TableCullRun : TableWalkRun {
  enum class Stage : uint8_t { ReverseEntries, Tunnels, TunnelPaths, Suppressions, Paths, PathStates, Links };
  Stage stage = Stage::ReverseEntries;
  size_t expired_paths = 0;
  size_t removed_reverse_entries = 0;
  // Unix seconds: no reverse entry the walk keeps is older (entries made since the run began
  // are younger than it), so nothing expires before this one does.
  double oldest_reverse_kept = 0.0;
  size_t expired_tunnels = 0;
  TunnelPathsWalk tunnel_paths;
  bool removed_tunnel_paths = false;
  std::vector<UnansweredLink> unanswered_links;  // in walk order
};

struct KnownDestinationSweepRun : TableWalkRun {
  size_t before = 0;
  size_t removed = 0;
};

// Collecting the packet hashes the announce-cache sweep must keep.
struct CacheSweepGatherRun : TableWalkRun {
  enum class Stage : uint8_t { Paths, TunnelPaths, KnownDestinations, StagedPaths, StagedTunnels };
  Stage stage = Stage::Paths;
  TunnelPathsWalk tunnel_paths;
  size_t staged_index = 0;  // StagedPaths, StagedTunnels: the next record
  std::vector<base::Hash32> keep;
};

struct MaintenanceProgress {
  size_t steps_per_pass = kMaintenanceStepsPerPass;  // the cull's; see above for the others
  size_t tag_steps_per_pass() const { return std::max<size_t>(steps_per_pass / 4, 1); }
  size_t slow_job_steps_per_pass() const { return std::max<size_t>(steps_per_pass / 8, 1); }
  TableCullRun cull;
  // Unix seconds: until then a cull leaves the walk of the reverse table out (see the cull).
  double reverse_walk_rests_until = 0.0;
  double reverse_walk_ended_at = 0.0;
  TableWalkRun rate_expiry;
  KnownDestinationSweepRun known_destination_sweep;
  TableWalkRun tag_expiry;
  CacheSweepGatherRun cache_sweep_gather;
};

}  // namespace rns::transport
