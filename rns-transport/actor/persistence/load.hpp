#pragma once
// Reading the routing state that earlier runs left in the storage folder. The files are read
// on the blocking pool into a PersistedRoutingState; the actor merges it (stage_persisted_state).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"
#include "rns-transport/actor/persistence/error.hpp"
#include "rns-transport/actor/persistence/persistence.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

// The file names of a cached announce directory that are 64 hex digits, in lower case.
using CachedAnnounceListing = std::unordered_set<std::string>;

// Lists the cached announces of `dir`: empty when it does not exist, nothing when it cannot
// be listed.
std::optional<CachedAnnounceListing> list_cached_announce_files(const std::filesystem::path& dir);

// Like read_cached_announce_file, but a hash missing from `listing` is absent without a look
// at the disk; without a listing every hash is looked up.
std::expected<std::optional<CachedAnnounce>, PersistenceError> read_cached_announce_if_listed(
    const std::filesystem::path& dir, const Hash32& packet_hash, const std::optional<CachedAnnounceListing>& listing);

// The announce cache entry a cached announce packet restores for `destination`; the key is
// kept only when it belongs to the destination.
KnownDestination announce_entry_from_packet(const Hash16& destination, uint8_t hops, base::ByteVec raw,
                                            double timestamp);

// What a load needs from the actor, copied before the job leaves it.
struct RoutingLoadRequest {
  std::filesystem::path storage_dir;
  double now = 0.0;
  std::optional<Hash16> transport_identity_hash;
  std::vector<Hash16> blackhole_sources;
};

// Reads every routing file under the request's folder; failures are logged and skipped.
PersistedRoutingState read_persisted_state(const RoutingLoadRequest& request);

// Reads the reference blackhole files alone (nothing without a transport identity).
PersistedRoutingState read_python_blackhole_state(const RoutingLoadRequest& request);

}  // namespace rns::transport
