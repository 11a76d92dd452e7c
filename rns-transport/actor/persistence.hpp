#pragma once
// What the actor asks of the persistence services. The announce cache is kept on disk
// (written and read through announce_cache.hpp); the routing files are not read or written
// yet. The file work runs on the blocking pool, never on the actor.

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
#include "rns-transport/actor/persistence_error.hpp"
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

// The routing tables as read from a storage folder.
struct PersistedRoutingState {
  std::vector<PersistedPathEntry> paths;
  std::vector<PersistedTunnelEntry> tunnels;
};

// Reads the routing tables under `storage_dir`; runs off the actor. For now it reads nothing.
PersistedRoutingState read_persisted_state(const std::filesystem::path& storage_dir);

// Starts reading the tables under `storage_dir` on the blocking pool; they come back as a
// RoutingStateLoaded command.
void load_persisted_state(TransportState& state);

// Stages loaded tables until their interfaces register, unless the storage folder has
// changed since they were read.
void stage_persisted_state(TransportState& state, const std::filesystem::path& storage_dir,
                           PersistedRoutingState tables);

// The raw announce cached under `packet_hash` below `storage_dir`, when a readable file holds
// it; runs on the blocking pool.
std::optional<base::Bytes> load_cached_announce(const std::filesystem::path& storage_dir, const Hash32& packet_hash);

// Merges the blackhole files of the configured sources into `blackhole_table`.
void load_python_blackhole_files(TransportState& state);

// Starts a background save of the routing tables and clears `routing_state_dirty`; while a
// save is still in flight it only logs, so the trigger asks again on the next pass.
void schedule_routing_state_save(TransportState& state);

// What a routing-state save needs besides the tables' snapshot.
struct RoutingStateSaveJob {
  std::filesystem::path storage_dir;
  std::shared_ptr<std::atomic<bool>> guard;  // cleared when the job ends
};

// Writes the routing state; runs on the blocking pool. For now it writes nothing.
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

// The final save when the actor stops: routing state, then the packet hash list.
void save_hashlist(TransportState& state);

}  // namespace rns::transport
