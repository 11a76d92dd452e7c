#pragma once
// What the actor asks of the persistence services. The announce cache is kept on disk
// (written and read through announce_cache.hpp). The file work runs on the blocking pool,
// never on the actor, except for the final save when the actor stops.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/file.hpp"
#include "rns-transport/actor/persistence/blackhole_files.hpp"
#include "rns-transport/actor/persistence/blackholes.hpp"
#include "rns-transport/actor/persistence/error.hpp"
#include "rns-transport/actor/persistence/save.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

// A cached announce file as read back.
struct CachedAnnounce {
  base::ByteVec raw;
  std::optional<std::string> interface_name;
};

// The announce cache directory under `storage_dir`.
std::filesystem::path cached_announce_dir(const std::filesystem::path& storage_dir);

// Writes [raw, interface name or nil] under the hex of `packet_hash` in `dir`; an existing
// file for that hash is kept as it is.
std::expected<void, PersistenceError> write_cached_announce_file(const std::filesystem::path& dir,
                                                                 const Hash32& packet_hash, base::ByteSpan raw,
                                                                 const std::optional<std::string>& interface_name,
                                                                 base::FileSync sync = base::FileSync::Full);

// The cached announce of `packet_hash` in `dir`; nothing when there is no such file.
std::expected<std::optional<CachedAnnounce>, PersistenceError> read_cached_announce_file(
    const std::filesystem::path& dir, const Hash32& packet_hash);

// Runs a persistence job through `state.blocking_runner`, or at once when none is set.
void run_blocking_job(TransportState& state, std::function<void()> job);

// The routing state as read from a storage folder, in the order the actor merges it.
struct PersistedRoutingState {
  std::optional<std::vector<Hash32>> packet_hashes;  // replaces the previous generation
  std::vector<PersistedPathEntry> paths;             // reference entries first
  std::vector<PersistedTunnelEntry> tunnels;         // reference entries first
  std::optional<std::vector<PersistedBlackholeEntry>> blackholes;
  std::vector<LoadedBlackholeEntry> python_blackholes;
  std::vector<KnownDestination> known_destinations;  // the first of a destination wins
  // False for the blackhole files read on their own, which may come back while the stored
  // tables are still being read.
  bool stored_tables = true;
};

// Starts reading the routing files under `storage_dir` on the blocking pool; they come back
// as a RoutingStateLoaded command.
void load_persisted_state(TransportState& state);

// Merges loaded state into the tables and stages paths and tunnels until their interfaces
// register, unless the storage folder has changed since they were read.
void stage_persisted_state(TransportState& state, const std::filesystem::path& storage_dir,
                           PersistedRoutingState tables);

// The raw announce cached under `packet_hash` below `storage_dir`, when a readable file holds
// it; runs on the blocking pool.
std::optional<base::Bytes> load_cached_announce(const std::filesystem::path& storage_dir, const Hash32& packet_hash);

// Reads the blackhole files of the configured sources on the blocking pool; the actor merges
// them into `blackhole_table` when they come back.
void load_python_blackhole_files(TransportState& state);

// Starts a background save of the routing tables and clears `routing_state_dirty`; while a
// save is still in flight it only logs, so the trigger asks again on the next pass.
void schedule_routing_state_save(TransportState& state);

// A background routing-state save: where it writes and the tables' snapshot.
struct RoutingStateSaveJob {
  RoutingSaveTarget target;
  RoutingSnapshot snapshot;
  std::shared_ptr<std::atomic<bool>> guard;   // cleared when the job ends
  std::shared_ptr<std::atomic<bool>> failed;  // set when a file could not be written
};

// Writes the routing state; runs on the blocking pool.
void save_routing_state_blocking(RoutingStateSaveJob job);

// The announce-cache sweep: deletes cached announces not in `keep_hashes` that are at
// least `min_age` old.
struct CacheSweepJob {
  std::filesystem::path storage_dir;
  std::unordered_set<Hash32, base::ArrayHash> keep_hashes;
  base::MonoDuration min_age{};
  std::shared_ptr<std::atomic<bool>> guard;  // cleared when the job ends
};

// Runs a cache sweep; runs on the blocking pool.
void clean_cached_announces(CacheSweepJob job);

// Removes every path whose `expires` is before now, and the path states left without a path.
void retain_unexpired(TransportState& state);

// The saves made when the owner turns the actor inactive: the routing state, then (unless
// one is still in flight) the packet hash list.
void request_inactivity_saves(TransportState& state);

// A packet-hash-list save: copies of both generations, oldest first.
struct HashlistSaveJob {
  std::filesystem::path storage_dir;
  std::vector<Hash32> current;
  std::vector<Hash32> previous;
  size_t max_entries = 0;
  std::shared_ptr<std::atomic<bool>> guard;  // cleared when the job ends
};

// Writes the packet hash list to "packet_hashlist"; runs on the blocking pool.
void save_hashlist_blocking(HashlistSaveJob job);

// The final save when the actor stops, on its thread: routing state (waiting for a background
// save), then the packet hash list.
void save_hashlist(TransportState& state);

}  // namespace rns::transport
