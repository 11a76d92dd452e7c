/*
 * Reads the routing files under a storage directory and gathers what is still usable into one
 * PersistedRoutingState. Each loader handles one source, and on a failure it logs and returns, so
 * a damaged file costs its own entries and not those of the others. Records of the destination and
 * tunnels tables do not stand alone: each path also needs its announce from a cached file named by
 * packet hash. Those announces yield known destinations as well, and the announce cache loader
 * looks at them to decide which old entries to keep.
 */
#include "rns-transport/actor/persistence/load.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "rns-identity/announce.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/persistence/announces.hpp"
#include "rns-transport/actor/persistence/codec.hpp"
#include "rns-transport/actor/persistence/hashlist.hpp"
#include "rns-transport/actor/persistence/paths.hpp"
#include "rns-transport/actor/persistence/reference.hpp"
#include "rns-transport/actor/persistence/tunnels.hpp"
#include "rns-wire/packet.hpp"

namespace rns::transport {

namespace {

// Announce cache entries older than this, unless retained, are not restored.
constexpr double kLoadAnnounceMaxAge = 604800.0;

// 64 characters are the hex form of a 32-byte packet hash. The lambda takes unsigned char because
// std::isxdigit is undefined for negative values.
bool load_is_hex_name(const std::string& name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isxdigit(c); });
}

base::ByteVec load_bytes(base::ByteSpan bytes) { return base::ByteVec(bytes.begin(), bytes.end()); }

// A reference record's next hop: none when it was heard from the destination itself.
std::optional<base::ByteVec> load_reference_next_hop(const ReferencePathRecord& record) {
  if (record.received_from == record.destination_hash) return std::nullopt;
  return load_bytes(record.received_from);
}

std::vector<base::ByteVec> load_blob_list(const std::vector<RandomBlob>& blobs) {
  std::vector<base::ByteVec> out;
  out.reserve(blobs.size());
  for (const RandomBlob& blob : blobs) out.push_back(load_bytes(blob));
  return out;
}

// The interface name comes from the caller, which takes it from the cached announce, while the
// interface hash comes from the record. Either may be missing.
PersistedPathEntry load_staged_reference_path(const ReferencePathRecord& record,
                                              std::optional<std::string> interface_name) {
  PersistedPathEntry entry;
  entry.destination_hash = load_bytes(record.destination_hash);
  entry.timestamp = record.timestamp;
  entry.next_hop = load_reference_next_hop(record);
  entry.hops = record.hops;
  entry.expires = record.expires;
  entry.random_blobs = load_blob_list(record.random_blobs);
  entry.interface_name = std::move(interface_name);
  if (record.interface_hash) entry.interface_hash = load_bytes(*record.interface_hash);
  entry.packet_hash = load_bytes(record.packet_hash);
  return entry;
}

PersistedTunnelPath load_staged_reference_tunnel_path(const ReferencePathRecord& record) {
  PersistedTunnelPath path;
  path.destination_hash = load_bytes(record.destination_hash);
  path.next_hop = load_reference_next_hop(record);
  path.hops = record.hops;
  path.expires = record.expires;
  path.timestamp = record.timestamp;
  path.random_blobs = load_blob_list(record.random_blobs);
  path.packet_hash = load_bytes(record.packet_hash);
  return path;
}

// The cached announce of a reference record, or nothing when it is missing or unreadable.
std::optional<CachedAnnounce> load_reference_announce(const std::filesystem::path& dir, const Hash32& packet_hash,
                                                      const std::optional<CachedAnnounceListing>& listing) {
  auto read = read_cached_announce_if_listed(dir, packet_hash, listing);
  // A read error and an absent file end alike here; callers count both as a missing cache entry
  // and drop the path.
  if (!read || !*read) return std::nullopt;
  return std::move(**read);
}

void load_packet_hashes(const std::filesystem::path& storage_dir, PersistedRoutingState& out) {
  auto hashes = read_packet_hashlist_file(storage_dir);
  // Three outcomes are told apart: an error is logged, an absent file is passed over silently, and
  // a list is moved into the state.
  if (!hashes) {
    BASE_LOG(trace, kPersistenceTarget, "failed to load packet hashlist: " + hashes.error().message());
    return;
  }
  if (!*hashes) return;
  BASE_LOG(debug, kPersistenceTarget, "loaded packet hashlist from disk", {"count", (*hashes)->size()});
  out.packet_hashes = std::move(**hashes);
}

// The bytes of a file, or nothing when it is absent or unreadable (the latter logged).
std::optional<base::ByteVec> load_file_or_log(const std::filesystem::path& path, const std::string& failure) {
  auto data = read_routing_file(path);
  if (!data) {
    BASE_LOG(trace, kPersistenceTarget, failure + data.error().message());
    return std::nullopt;
  }
  // An absent file also comes back as an empty optional, just without a log line, so callers stop
  // on either.
  return std::move(*data);
}

void load_destination_table(const RoutingLoadRequest& request, PersistedRoutingState& out) {
  const std::string failure = "failed to load Python destination_table: ";
  auto data = load_file_or_log(request.storage_dir / kDestinationTableFileName, failure);
  if (!data) return;
  auto records = decode_destination_table(*data);
  if (!records) {
    BASE_LOG(trace, kPersistenceTarget, failure + records.error().message());
    return;
  }
  const std::filesystem::path dir = cached_announce_dir(request.storage_dir);
  // The directory is listed once before the loop. A record whose announce is gone then costs a set
  // lookup instead of an attempt to open a file.
  const auto listing = list_cached_announce_files(dir);
  size_t pending = 0, expired = 0, missing_cache = 0;
  for (const ReferencePathRecord& record : *records) {
    // A record that expires exactly at request.now is already over. The check comes before the
    // announce is looked up, so expired records cause no file read.
    if (record.expires <= request.now) {
      ++expired;
      continue;
    }
    auto announce = load_reference_announce(dir, record.packet_hash, listing);
    if (!announce) {
      ++missing_cache;
      continue;
    }
    // A path is staged only together with the known destination added below, both drawn from the
    // same announce. The two moves take different members, the name here and the raw packet there,
    // so their order is free.
    out.paths.push_back(load_staged_reference_path(record, std::move(announce->interface_name)));
    ++pending;
    out.known_destinations.push_back(
        announce_entry_from_packet(record.destination_hash, record.hops, std::move(announce->raw), record.timestamp));
  }
  BASE_LOG(debug, kPersistenceTarget, "staged Python destination_table entries", {"total", records->size()},
           {"pending", pending}, {"expired", expired}, {"missing_cache", missing_cache});
}

void load_path_table(const std::filesystem::path& storage_dir, double now, PersistedRoutingState& out) {
  auto table = read_path_table_file(storage_dir / kPathTableFileName);
  if (!table) {
    BASE_LOG(trace, kPersistenceTarget, "failed to load path table: " + table.error().message());
    return;
  }
  if (!*table) return;
  size_t pending = 0, expired = 0, legacy = 0;
  for (PersistedPathEntry& entry : (*table)->entries) {
    // An entry whose hash is not 16 bytes is skipped without being counted, so "total" in the log
    // can exceed the sum of the other three numbers.
    if (entry.destination_hash.size() != 16) continue;
    if (entry.expires <= now) {
      // With neither an interface name nor an interface hash, nothing ties the path to an
      // interface, so it is counted and left out.
      ++expired;
    } else if (!entry.interface_name && !entry.interface_hash) {
      ++legacy;
    } else {
      // Moving an entry out leaves its slot in the vector, so the size logged below is still the
      // number read.
      out.paths.push_back(std::move(entry));
      ++pending;
    }
  }
  BASE_LOG(debug, kPersistenceTarget, "staged path entries from disk", {"total", (*table)->entries.size()},
           {"pending", pending}, {"expired", expired}, {"legacy", legacy});
}

void load_blackhole_table(const std::filesystem::path& storage_dir, PersistedRoutingState& out) {
  auto table = read_blackhole_table_file(storage_dir / kBlackholeTableFileName);
  if (!table) {
    BASE_LOG(trace, kPersistenceTarget, "failed to load blackhole table: " + table.error().message());
    return;
  }
  if (!*table) return;
  // The count is logged before the move, which takes the entries out of the table.
  BASE_LOG(debug, kPersistenceTarget,
           "loaded " + std::to_string((*table)->entries.size()) + " blackhole entries from disk");
  out.blackholes = std::move((*table)->entries);
}

void load_python_blackholes(const RoutingLoadRequest& request, PersistedRoutingState& out) {
  // The identity hash is an argument of the file reader, so without one no Python blackhole file
  // is read.
  if (!request.transport_identity_hash) return;
  auto entries = read_python_blackhole_files(request.storage_dir, *request.transport_identity_hash,
                                             request.blackhole_sources, request.now);
  if (!entries) {
    BASE_LOG(trace, kPersistenceTarget, "failed to load Python blackhole files: " + entries.error().message());
    return;
  }
  out.python_blackholes = std::move(*entries);
}

// These numbers mix two levels: `expired` counts tunnels as well as single paths, `missing_cache`
// counts paths, and `pending` and `legacy` count tunnels. They need not add up to the logged
// total.
struct LoadTunnelCounts {
  size_t pending = 0, expired = 0, missing_cache = 0, legacy = 0;
};

// A reference tunnel as a staged one: nothing when it is over or lost every path.
std::optional<PersistedTunnelEntry> load_reference_tunnel(const ReferenceTunnelRecord& record,
                                                          const RoutingLoadRequest& request,
                                                          const std::optional<CachedAnnounceListing>& listing,
                                                          LoadTunnelCounts& counts, PersistedRoutingState& out) {
  if (record.expires <= request.now) {
    ++counts.expired;
    return std::nullopt;
  }
  const std::filesystem::path dir = cached_announce_dir(request.storage_dir);
  PersistedTunnelEntry tunnel;
  tunnel.tunnel_id = load_bytes(record.tunnel_id);
  tunnel.expires = record.expires;
  if (record.interface_hash) tunnel.interface_hash = load_bytes(*record.interface_hash);
  // A tunnel record's own interface hash takes precedence; otherwise the first unexpired path that
  // has one supplies it. The name comes from the first cached announce that carries one. If path A
  // lacks its announce and path B has it, the tunnel can take its hash from A and its name from B,
  // and only B is staged.
  for (const ReferencePathRecord& path : record.paths) {
    if (path.expires <= request.now) {
      ++counts.expired;
      continue;
    }
    // A path lends its interface hash even when its announce turns out to be missing.
    if (!tunnel.interface_hash && path.interface_hash) tunnel.interface_hash = load_bytes(*path.interface_hash);
    auto announce = load_reference_announce(dir, path.packet_hash, listing);
    if (!announce) {
      ++counts.missing_cache;
      continue;
    }
    if (!tunnel.interface_name && announce->interface_name) tunnel.interface_name = announce->interface_name;
    tunnel.paths.push_back(load_staged_reference_tunnel_path(path));
    // This goes straight into the shared state, so the destination stays known even if the tunnel
    // is turned down below for lacking an interface.
    out.known_destinations.push_back(
        announce_entry_from_packet(path.destination_hash, path.hops, std::move(announce->raw), path.timestamp));
  }
  // Losing every path adds no count for the tunnel itself; the reasons are already in the counts
  // of its paths.
  if (tunnel.paths.empty()) return std::nullopt;
  if (!tunnel.interface_name && !tunnel.interface_hash) {
    ++counts.legacy;
    return std::nullopt;
  }
  return tunnel;
}

void load_reference_tunnels(const RoutingLoadRequest& request, PersistedRoutingState& out) {
  const std::string failure = "failed to load Python tunnels table: ";
  auto data = load_file_or_log(request.storage_dir / kTunnelsFileName, failure);
  if (!data) return;
  auto records = decode_tunnels_table(*data);
  if (!records) {
    BASE_LOG(trace, kPersistenceTarget, failure + records.error().message());
    return;
  }
  // One listing serves the paths of all tunnels in the table.
  const auto listing = list_cached_announce_files(cached_announce_dir(request.storage_dir));
  LoadTunnelCounts counts;
  for (const ReferenceTunnelRecord& record : *records) {
    if (auto tunnel = load_reference_tunnel(record, request, listing, counts, out)) {
      out.tunnels.push_back(std::move(*tunnel));
      ++counts.pending;
    }
  }
  BASE_LOG(debug, kPersistenceTarget, "staged Python tunnel entries", {"total", records->size()},
           {"pending", counts.pending}, {"expired", counts.expired}, {"missing_cache", counts.missing_cache},
           {"legacy", counts.legacy});
}

void load_tunnel_table(const std::filesystem::path& storage_dir, double now, PersistedRoutingState& out) {
  auto table = read_tunnel_table_file(storage_dir / kTunnelTableFileName);
  if (!table) {
    BASE_LOG(trace, kPersistenceTarget, "failed to load tunnel table: " + table.error().message());
    return;
  }
  if (!*table) return;
  size_t pending = 0, expired = 0, legacy = 0;
  // The same sieve as in load_path_table, with a 32-byte tunnel id in place of the 16-byte
  // destination: a wrong length is skipped uncounted, then expiry is tested, then the missing
  // interface.
  for (PersistedTunnelEntry& entry : (*table)->entries) {
    if (entry.tunnel_id.size() != 32) continue;
    if (entry.expires <= now) {
      ++expired;
    } else if (!entry.interface_name && !entry.interface_hash) {
      ++legacy;
    } else {
      out.tunnels.push_back(std::move(entry));
      ++pending;
    }
  }
  BASE_LOG(debug, kPersistenceTarget, "staged tunnel entries from disk", {"total", (*table)->entries.size()},
           {"pending", pending}, {"expired", expired}, {"legacy", legacy});
}

// A layout 5 entry in layout 6: its raw packet moves to a cached announce file.
PersistedAnnounceEntry load_migrate_legacy_entry(LegacyPersistedAnnounceEntryV5 legacy,
                                                 const std::filesystem::path& dir) {
  PersistedAnnounceEntry entry;
  entry.destination_hash = std::move(legacy.destination_hash);
  entry.hops = legacy.hops;
  entry.app_data = std::move(legacy.app_data);
  entry.timestamp = legacy.timestamp;
  entry.public_key = std::move(legacy.public_key);
  entry.ratchet = std::move(legacy.ratchet);
  entry.retained = legacy.retained;
  entry.name_hash = std::move(legacy.name_hash);
  // An entry without a raw packet, or with one whose header does not parse, is still migrated. It
  // just has no packet hash, since there is no announce file for it to refer to.
  if (legacy.raw_packet.empty()) return entry;
  auto header = wire::parse_packet_header(legacy.raw_packet);
  if (!header) return entry;
  const Hash32 hash = wire::packet_hash(legacy.raw_packet, header->header.header_type);
  entry.is_path_response = header->header.context == wire::PacketContext::PathResponse;
  // The hash is recorded only after the file was written, so a migrated entry does not point at an
  // announce that failed to reach the cache directory. The write is deferred because
  // load_announce_entries syncs the directory once after the whole batch.
  if (write_cached_announce_file(dir, hash, legacy.raw_packet, std::nullopt, base::FileSync::Deferred)) {
    entry.packet_hash = load_bytes(hash);
  }
  return entry;
}

// The layout 6 entries of the announce cache file, migrating a layout 5 file.
std::expected<std::optional<std::vector<PersistedAnnounceEntry>>, PersistenceError> load_announce_entries(
    const std::filesystem::path& storage_dir) {
  auto data = read_routing_file(storage_dir / kAnnounceCacheFileName);
  if (!data) return std::unexpected(data.error());
  if (!*data) return std::nullopt;
  // The same bytes are decoded as the current layout first, and as the older one only if that
  // fails on its content or its version.
  auto current = check_table_version(decode_announce_cache(**data), {kAnnounceCacheVersion}, kAnnounceCacheVersion);
  if (current) return std::optional(std::move(current->entries));
  auto legacy = check_table_version(decode_legacy_announce_cache(**data), {kLegacyAnnounceCacheVersion},
                                    kLegacyAnnounceCacheVersion);
  // When neither layout fits, the error of the current one is reported, as the more useful text
  // for a damaged current file.
  if (!legacy) return std::unexpected(current.error());
  const std::filesystem::path dir = cached_announce_dir(storage_dir);
  std::vector<PersistedAnnounceEntry> entries;
  entries.reserve(legacy->entries.size());
  // Migration writes the announce files but not the cache file itself. Until something else
  // replaces that file, the next load finds the older layout and migrates it again.
  for (auto& old : legacy->entries) entries.push_back(load_migrate_legacy_entry(std::move(old), dir));
  base::sync_directory(dir);
  BASE_LOG(debug, kPersistenceTarget, "migrated legacy announce cache to disk-backed v6", {"count", entries.size()});
  return std::optional(std::move(entries));
}

void load_announce_cache(const RoutingLoadRequest& request, PersistedRoutingState& out) {
  auto loaded = load_announce_entries(request.storage_dir);
  if (!loaded) {
    BASE_LOG(trace, kPersistenceTarget, "failed to load announce cache: " + loaded.error().message());
    return;
  }
  if (!*loaded) return;
  std::vector<PersistedAnnounceEntry>* entries = &**loaded;
  // Destinations staged so far from the reference tables are exempt from the age limit, so a
  // restored path does not lose its cached announce data. The set is filled before the loop, so
  // entries added by the loop do not widen the exemption.
  std::unordered_set<Hash16, base::ArrayHash> restored;
  for (const KnownDestination& known : out.known_destinations) restored.insert(known.destination_hash);
  size_t expired = 0;
  for (PersistedAnnounceEntry& entry : *entries) {
    auto destination = exact_byte_array<16>(entry.destination_hash);
    if (!destination) continue;
    // The comparison is strict. With now at 1000000, a timestamp of 395200 is exactly 604800 old
    // and is kept, while 395199 is dropped unless the entry is retained or its destination was
    // restored.
    if (!entry.retained && !restored.contains(*destination) && request.now - entry.timestamp > kLoadAnnounceMaxAge) {
      ++expired;
      continue;
    }
    // Nothing is merged here: a destination that already came from a reference table can appear a
    // second time, with the cache's entry after the earlier one.
    if (auto known = known_destination_from_persisted(std::move(entry))) out.known_destinations.push_back(*known);
  }
  BASE_LOG(debug, kPersistenceTarget, "loaded announce cache entries from disk", {"count", entries->size()},
           {"expired", expired});
}

}  // namespace

// The two kinds of emptiness differ. An absent directory gives an empty listing, meaning no
// announce is cached; a directory that cannot be opened gives nothing, meaning it is unknown what
// is there.
std::optional<CachedAnnounceListing> list_cached_announce_files(const std::filesystem::path& dir) {
  CachedAnnounceListing names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return names;
  if (ec) return std::nullopt;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!load_is_hex_name(name)) continue;
    // Folded to lower case so that a hash has one spelling in the set, whatever the case of the
    // file name.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    names.insert(std::move(name));
  }
  return names;
}

std::expected<std::optional<CachedAnnounce>, PersistenceError> read_cached_announce_if_listed(
    const std::filesystem::path& dir, const Hash32& packet_hash, const std::optional<CachedAnnounceListing>& listing) {
  // Without a listing the check is skipped and the file is tried directly, so an unlistable
  // directory slows the load but does not hide its announces.
  if (listing && !listing->contains(base::to_hex(packet_hash))) return std::nullopt;
  return read_cached_announce_file(dir, packet_hash);
}

// Builds the entry in steps, so a packet that cannot be used still gives a result. Destination,
// hops and timestamp come from the caller; the packet hash needs a matching announce header; keys,
// name hash and app data need a payload that unpacks as well. The raw packet itself is not kept in
// the entry, only its hash.
KnownDestination announce_entry_from_packet(const Hash16& destination, uint8_t hops, base::ByteVec raw,
                                            double timestamp) {
  PersistedAnnounceEntry entry;
  entry.destination_hash = load_bytes(destination);
  entry.hops = hops;
  entry.timestamp = timestamp;
  // Ten zero bytes remain as the name hash when the announce below cannot be unpacked.
  entry.name_hash = base::ByteVec(10, 0);
  auto header = wire::parse_packet_header(raw);
  // The destination must match too; otherwise a cached packet for another destination would lend
  // its keys to this one.
  if (header && header->header.packet_type == wire::PacketType::ANNOUNCE && header->header.dest_hash == destination) {
    entry.packet_hash = load_bytes(wire::packet_hash(raw, header->header.header_type));
    entry.is_path_response = header->header.context == wire::PacketContext::PathResponse;
    // The payload is a view into `raw`, which therefore has to stay unchanged until the announce
    // has been unpacked.
    const auto payload = base::ByteSpan(raw).subspan(header->header_len);
    if (auto announce = identity::unpack_announce(payload, header->header.context_flag)) {
      entry.public_key = load_bytes(announce->public_key);
      entry.name_hash = load_bytes(announce->name_hash);
      if (announce->ratchet) entry.ratchet = load_bytes(*announce->ratchet);
      entry.app_data = std::move(announce->app_data);
    }
  }
  // The destination hash is 16 bytes, so there is always an entry.
  return *known_destination_from_persisted(std::move(entry));
}

PersistedRoutingState read_persisted_state(const RoutingLoadRequest& request) {
  PersistedRoutingState out;
  load_packet_hashes(request.storage_dir, out);
  load_destination_table(request, out);
  // Paths of this table are appended behind those from the destination table, and a destination
  // found in both is staged twice. The tunnel table below follows the reference tunnels in the
  // same way.
  load_path_table(request.storage_dir, request.now, out);
  load_blackhole_table(request.storage_dir, out);
  load_python_blackholes(request, out);
  load_reference_tunnels(request, out);
  load_tunnel_table(request.storage_dir, request.now, out);
  // This has to come after load_destination_table and load_reference_tunnels. Run earlier, it
  // would find no restored destinations and would drop their old announces by age.
  load_announce_cache(request, out);
  return out;
}

// Reads the Python blackhole files alone. The other tables are empty because they were not loaded,
// and stored_tables is set to false here, while read_persisted_state leaves it at its default.
PersistedRoutingState read_python_blackhole_state(const RoutingLoadRequest& request) {
  PersistedRoutingState out;
  out.stored_tables = false;
  load_python_blackholes(request, out);
  return out;
}

}  // namespace rns::transport
