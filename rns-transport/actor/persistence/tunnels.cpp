/*
 * Turns live tunnels into plain records, and those records into MessagePack bytes and back. Saving
 * runs from a RoutingSnapshot through build_tunnel_table and encode_tunnel_table to the file;
 * loading runs from the file through decode_tunnel_table, tunnels_read_entry and
 * tunnels_read_path. The writers emit fields by position, so their order, the field lists and the
 * f[...] indexes in the readers must change together.
 */
#include "rns-transport/actor/persistence/tunnels.hpp"

#include "base/msgpack/record.hpp"
#include "base/msgpack/writer.hpp"
#include "rns-transport/actor/persistence/codec.hpp"

namespace rns::transport {
namespace {

using base::FieldPresence;
using base::RecordField;

constexpr RecordField kTunnelTableFields[] = {{"entries"}, {"version"}};
constexpr base::RecordLayout kTunnelTableLayout{"PersistedTunnelTable", kTunnelTableFields};

// The last two fields may be missing, so an entry array of four elements still decodes, with no
// interface name and no hash.
constexpr RecordField kTunnelEntryFields[] = {
    {"tunnel_id"},
    {"interface_id"},
    {"expires"},
    {"paths"},
    {"interface_name", FieldPresence::Defaulted},
    {"interface_hash", FieldPresence::Defaulted},
};
constexpr base::RecordLayout kTunnelEntryLayout{"PersistedTunnelEntry", kTunnelEntryFields};

// A path array needs at least the five elements up to timestamp. In an array next_hop must keep
// its slot even when unset, because the fields after it are found by position.
constexpr RecordField kTunnelPathFields[] = {
    {"destination_hash"},
    {"next_hop", FieldPresence::MapOptional},
    {"hops"},
    {"expires"},
    {"timestamp"},
    {"random_blobs", FieldPresence::Defaulted},
    {"packet_hash", FieldPresence::Defaulted},
};
constexpr base::RecordLayout kTunnelPathLayout{"PersistedTunnelPath", kTunnelPathFields};

void tunnels_write_path(base::RecordWriter& out, const PersistedTunnelPath& path) {
  // The count must equal the values that follow: an absent next_hop or packet_hash is written as
  // nil and still takes its slot, and the blob list counts as one whatever its length.
  out.array(7).bytes(path.destination_hash);
  write_optional_byte_string(out, path.next_hop);
  out.u64(path.hops).f64(path.expires).f64(path.timestamp).array(path.random_blobs.size());
  for (const base::ByteVec& blob : path.random_blobs) out.bytes(blob);
  write_optional_byte_string(out, path.packet_hash);
}

void tunnels_write_entry(base::RecordWriter& out, const PersistedTunnelEntry& entry) {
  out.array(6).bytes(entry.tunnel_id).u64(entry.interface_id).f64(entry.expires).array(entry.paths.size());
  for (const PersistedTunnelPath& path : entry.paths) tunnels_write_path(out, path);
  write_optional_text(out, entry.interface_name);
  write_optional_byte_string(out, entry.interface_hash);
}

std::expected<PersistedTunnelPath, base::RecordError> tunnels_read_path(const msgpack::object& value) {
  PERSISTENCE_TRY(f, base::read_record_fields(value, kTunnelPathLayout));
  PERSISTENCE_TRY(destination, base::read_bytes(*f[0]));
  PERSISTENCE_TRY(next_hop, read_optional_byte_string(f[1]));
  PERSISTENCE_TRY(hops, read_u8_field(*f[2]));
  PERSISTENCE_TRY(expires, base::read_f64(*f[3]));
  PERSISTENCE_TRY(timestamp, base::read_f64(*f[4]));
  PERSISTENCE_TRY(blobs, read_byte_string_list(f[5]));
  PERSISTENCE_TRY(packet_hash, read_optional_byte_string(f[6]));
  // expires and timestamp are both doubles, so swapping them here would compile and load wrong
  // times.
  return PersistedTunnelPath{std::move(destination), std::move(next_hop), hops, expires, timestamp,
                             std::move(blobs), std::move(packet_hash)};
}

std::expected<PersistedTunnelEntry, base::RecordError> tunnels_read_entry(const msgpack::object& value) {
  PERSISTENCE_TRY(f, base::read_record_fields(value, kTunnelEntryLayout));
  PERSISTENCE_TRY(tunnel_id, base::read_bytes(*f[0]));
  PERSISTENCE_TRY(interface_id, base::read_u64(*f[1]));
  PERSISTENCE_TRY(expires, base::read_f64(*f[2]));
  // One unreadable path fails its entry, and with it the whole table.
  PERSISTENCE_TRY(paths, read_record_list(*f[3], tunnels_read_path));
  PERSISTENCE_TRY(interface_name, read_optional_text_field(f[4]));
  PERSISTENCE_TRY(interface_hash, read_optional_byte_string(f[5]));
  return PersistedTunnelEntry{std::move(tunnel_id),      interface_id, expires, std::move(paths),
                              std::move(interface_name), std::move(interface_hash)};
}

}  // namespace

// An unset next_hop stays absent in the record. Only the last 32 blobs are kept: of 40, those at
// index 8 to 39.
PersistedTunnelPath persist_tunnel_path(const Hash16& destination, const TunnelPath& path) {
  return PersistedTunnelPath{to_byte_vec(destination), to_byte_vec(path.next_hop), path.hops, path.expires,
                             path.timestamp, persisted_blob_bytes(path.random_blobs), to_byte_vec(path.packet_hash)};
}

std::optional<PersistedTunnelEntry> persist_tunnel(const Hash32& tunnel_id, const TunnelEntry& tunnel,
                                                   const std::map<uint64_t, std::string>& interface_names) {
  // The lookup comes first, so a tunnel that is left out costs no copying of its paths.
  const auto name = interface_names.find(tunnel.interface_id);
  if (name == interface_names.end()) return std::nullopt;
  PersistedTunnelEntry entry{to_byte_vec(tunnel_id), tunnel.interface_id, tunnel.expires, {},
                             name->second,           interface_name_hash(name->second)};
  entry.paths.reserve(tunnel.paths.size());
  for (const auto& [destination, path] : tunnel.paths) entry.paths.push_back(persist_tunnel_path(destination, path));
  return entry;
}

PersistedTunnelTable build_tunnel_table(const RoutingSnapshot& snapshot) {
  PersistedTunnelTable table;
  // The tunnels sit in an unordered map, so the order of the entries in the file is unspecified.
  for (const auto& [id, tunnel] : snapshot.tunnels) {
    if (auto entry = persist_tunnel(id, tunnel, snapshot.interface_names)) table.entries.push_back(std::move(*entry));
  }
  return table;
}

std::expected<base::ByteVec, PersistenceError> encode_tunnel_table(const PersistedTunnelTable& table) {
  return encode_routing_value([&] {
    base::RecordWriter out;
    out.array(2).array(table.entries.size());
    for (const PersistedTunnelEntry& entry : table.entries) tunnels_write_entry(out, entry);
    // The number comes from the table, not from kTunnelTableVersion, so a caller that sets another
    // version gets that one in the file.
    out.u64(table.version);
    return out.take();
  });
}

std::expected<PersistedTunnelTable, base::RecordError> decode_tunnel_table(base::ByteSpan data) {
  return decode_versioned_table<PersistedTunnelTable>(data, kTunnelTableLayout, tunnels_read_entry);
}

std::expected<std::optional<PersistedTunnelTable>, PersistenceError> read_tunnel_table_file(
    const std::filesystem::path& path) {
  // The list holds the accepted versions; the last argument is the one named in the mismatch
  // message. Raising kTunnelTableVersion without adding it to the list would make newly saved
  // files unreadable.
  return read_versioned_table_file(path, decode_tunnel_table, {1, 2, 3}, kTunnelTableVersion);
}

std::expected<void, PersistenceError> write_tunnel_table_file(const std::filesystem::path& path,
                                                              const PersistedTunnelTable& table) {
  return write_encoded_file(path, encode_tunnel_table(table));
}

}  // namespace rns::transport
