#pragma once
// The announce cache file, "announce_cache.msgpack": one entry per known destination (the
// announce packets themselves live in the cached announce files), and the older layout 5
// that carried each raw packet inside its entry.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/msgpack/reader.hpp"
#include "rns-transport/actor/persistence/error.hpp"
#include "rns-transport/actor/persistence/snapshot.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

inline constexpr uint32_t kAnnounceCacheVersion = 6;
inline constexpr uint32_t kLegacyAnnounceCacheVersion = 5;
inline constexpr const char* kAnnounceCacheFileName = "announce_cache.msgpack";

struct PersistedAnnounceEntry {
  base::ByteVec destination_hash;  // 16 bytes when valid
  uint8_t hops = 0;
  std::optional<base::ByteVec> app_data;
  double timestamp = 0.0;
  std::optional<base::ByteVec> public_key;   // 64 bytes when valid
  std::optional<base::ByteVec> ratchet;      // 32 bytes when valid
  std::optional<base::ByteVec> packet_hash;  // 32 bytes when valid
  bool retained = false;
  base::ByteVec name_hash;  // 10 bytes when valid
  bool is_path_response = false;
  std::optional<double> last_used;
};

struct PersistedAnnounceCache {
  std::vector<PersistedAnnounceEntry> entries;
  uint32_t version = kAnnounceCacheVersion;
};

struct LegacyPersistedAnnounceEntryV5 {
  base::ByteVec destination_hash;
  uint8_t hops = 0;
  std::optional<base::ByteVec> app_data;
  double timestamp = 0.0;
  std::optional<base::ByteVec> public_key;
  std::optional<base::ByteVec> ratchet;
  base::ByteVec raw_packet;  // the whole announce packet
  bool retained = false;
  base::ByteVec name_hash;
};

struct LegacyPersistedAnnounceCacheV5 {
  std::vector<LegacyPersistedAnnounceEntryV5> entries;
  uint32_t version = kLegacyAnnounceCacheVersion;
};

// The record of a cached announce, every field as it stands.
PersistedAnnounceEntry persist_known_destination(const KnownDestination& known);

// The cache of every announce of `snapshot`.
PersistedAnnounceCache build_announce_cache(const RoutingSnapshot& snapshot);

// The file's bytes.
std::expected<base::ByteVec, PersistenceError> encode_announce_cache(const PersistedAnnounceCache& cache);
// The bytes of build_announce_cache(snapshot), written straight from the snapshot.
std::expected<base::ByteVec, PersistenceError> encode_announce_cache_from(const RoutingSnapshot& snapshot);

// Decodes a file's bytes in layout 6, all or nothing; the version is not checked.
std::expected<PersistedAnnounceCache, base::RecordError> decode_announce_cache(base::ByteSpan data);

// The same, through msgpack objects alone: slower, but it takes every form the layout allows.
std::expected<PersistedAnnounceCache, base::RecordError> decode_generic_announce_cache(base::ByteSpan data);

// The same for a file in the form the writer produces; nothing for any other form, valid or not.
std::optional<PersistedAnnounceCache> decode_plain_announce_cache(base::ByteSpan data);

// Decodes a file's bytes in layout 5, all or nothing; the version is not checked.
std::expected<LegacyPersistedAnnounceCacheV5, base::RecordError> decode_legacy_announce_cache(base::ByteSpan data);

// Encodes `cache` and replaces the file at `path`.
std::expected<void, PersistenceError> write_announce_cache_file(const std::filesystem::path& path,
                                                                const PersistedAnnounceCache& cache);
// The same for the known destinations of `snapshot`, without building the cache first.
std::expected<void, PersistenceError> write_announce_cache_file_from(const std::filesystem::path& path,
                                                                     const RoutingSnapshot& snapshot);

// The live entry a record restores: nothing when its destination hash is not 16 bytes.
// Fields of the wrong length are left out (a wrong name hash becomes ten zero bytes), and
// the public key, with the ratchet, only stays when it and the name hash hash to the
// destination: a key that does not belong to the destination must not be used for it.
std::optional<KnownDestination> known_destination_from_persisted(PersistedAnnounceEntry entry);

}  // namespace rns::transport
