/*
 * Turns the path table into MessagePack bytes and back, as an array of entries followed by a
 * version. Reading tries a strict decoder for the form written here and falls back to a generic
 * one driven by the field layouts. Writing goes either through a table of records or straight from
 * a routing snapshot, and both ways have to produce the same form. A change to an entry's fields
 * therefore touches the layout, both entry writers and both entry readers. Paths whose interface
 * has no name in the snapshot are not saved.
 */
#include "rns-transport/actor/persistence/paths.hpp"

#include <map>
#include <string>

#include "base/msgpack/record.hpp"
#include "base/msgpack/writer.hpp"
#include "rns-transport/actor/persistence/codec.hpp"
#include "rns-transport/actor/persistence/plain_reader.hpp"

namespace rns::transport {
namespace {

using base::FieldPresence;
using base::RecordField;

constexpr RecordField kPathTableFields[] = {{"entries"}, {"version"}};
constexpr base::RecordLayout kPathTableLayout{"PersistedPathTable", kPathTableFields};

// The order is the position in the stored array and also the index used by paths_read_entry. The
// fields that a shorter array may leave off have to stay at the end, so a new one belongs after
// packet_hash.
constexpr RecordField kPathEntryFields[] = {
    {"destination_hash"},
    {"timestamp"},
    {"next_hop", FieldPresence::MapOptional},
    {"hops"},
    {"expires"},
    {"random_blobs"},
    {"interface_id"},
    {"interface_name", FieldPresence::Defaulted},
    {"interface_hash", FieldPresence::Defaulted},
    {"packet_hash", FieldPresence::Defaulted},
};
constexpr base::RecordLayout kPathEntryLayout{"PersistedPathEntry", kPathEntryFields};

// The array carries no field names, so the calls must follow kPathEntryFields exactly. All ten
// places are filled even when an optional value is absent.
void paths_write_entry(base::RecordWriter& out, const PersistedPathEntry& entry) {
  out.array(10).bytes(entry.destination_hash).f64(entry.timestamp);
  write_optional_byte_string(out, entry.next_hop);
  out.u64(entry.hops).f64(entry.expires).array(entry.random_blobs.size());
  for (const base::ByteVec& blob : entry.random_blobs) out.bytes(blob);
  out.u64(entry.interface_id);
  write_optional_text(out, entry.interface_name);
  write_optional_byte_string(out, entry.interface_hash);
  write_optional_byte_string(out, entry.packet_hash);
}

// The first field that fails to read ends the entry with its error. Fields 2, 7, 8 and 9 may be
// missing, so they are handed over without being dereferenced.
std::expected<PersistedPathEntry, base::RecordError> paths_read_entry(const msgpack::object& value) {
  PERSISTENCE_TRY(f, base::read_record_fields(value, kPathEntryLayout));
  PersistedPathEntry entry;
  PERSISTENCE_TRY(destination, base::read_bytes(*f[0]));
  PERSISTENCE_TRY(timestamp, base::read_f64(*f[1]));
  PERSISTENCE_TRY(next_hop, read_optional_byte_string(f[2]));
  PERSISTENCE_TRY(hops, read_u8_field(*f[3]));
  PERSISTENCE_TRY(expires, base::read_f64(*f[4]));
  PERSISTENCE_TRY(blobs, read_byte_string_list(f[5]));
  PERSISTENCE_TRY(interface_id, base::read_u64(*f[6]));
  PERSISTENCE_TRY(interface_name, read_optional_text_field(f[7]));
  PERSISTENCE_TRY(interface_hash, read_optional_byte_string(f[8]));
  PERSISTENCE_TRY(packet_hash, read_optional_byte_string(f[9]));
  // Values are matched to members by position. The two hashes at the end have the same type, so
  // swapping them would still compile.
  return PersistedPathEntry{std::move(destination), timestamp,       std::move(next_hop),
                            hops,                   expires,         std::move(blobs),
                            interface_id,           std::move(interface_name), std::move(interface_hash),
                            std::move(packet_hash)};
}

// The fewest bytes an entry in the written form takes: seven fields, two of them float64.
constexpr size_t kPlainPathEntryMinBytes = 24;

// An entry in the written form; the last three fields may be left off, as the layout allows.
std::optional<PersistedPathEntry> paths_read_plain_entry(PlainRecordReader& in) {
  // Seven fields end with interface_id; an eighth, ninth and tenth add the interface name, its
  // hash and the packet hash in that order. Nothing is returned for any other count, which leaves
  // the data to the generic decoder.
  const auto fields = in.array();
  if (!fields || *fields < 7 || *fields > 10) return std::nullopt;
  PersistedPathEntry entry;
  auto destination = in.bytes();
  auto timestamp = in.f64();
  auto next_hop = in.optional_bytes();
  // The bound of 255 makes the later cast to uint8_t lossless; a hop count of 256 is refused.
  auto hops = in.uint(0xFF);
  auto expires = in.f64();
  auto blobs = in.array();
  // This result is checked at once because its count is needed right away. The other reads wait
  // for the single in.ok() check, before which none of them may be dereferenced.
  if (!blobs) return std::nullopt;
  entry.random_blobs.reserve(*blobs);
  // Testing in.ok() on each round ends the loop at the first bad blob, however large the announced
  // count is.
  for (size_t i = 0; i < *blobs && in.ok(); ++i) {
    auto blob = in.bytes();
    if (blob) entry.random_blobs.push_back(std::move(*blob));
  }
  auto interface_id = in.uint();
  if (!in.ok()) return std::nullopt;
  entry.destination_hash = std::move(*destination);
  entry.timestamp = *timestamp;
  // There are two layers: the outer optional says whether the read worked, the inner one is empty
  // for a stored nil. Only the outer layer is removed here.
  entry.next_hop = std::move(*next_hop);
  entry.hops = static_cast<uint8_t>(*hops);
  entry.expires = *expires;
  entry.interface_id = *interface_id;
  // An entry with eight fields gets its name here and keeps both hashes empty.
  if (*fields > 7) {
    auto name = in.optional_text();
    if (!name) return std::nullopt;
    entry.interface_name = std::move(*name);
  }
  if (*fields > 8) {
    auto hash = in.optional_bytes();
    if (!hash) return std::nullopt;
    entry.interface_hash = std::move(*hash);
  }
  if (*fields > 9) {
    auto hash = in.optional_bytes();
    if (!hash) return std::nullopt;
    entry.packet_hash = std::move(*hash);
  }
  return entry;
}

// A live path's record as persist_path builds it, written without building it (or measured,
// through base::RecordSize); `name` and `name_hash` are those of its interface.
template <typename Out>
void paths_write_live_entry(Out& out, const Hash16& destination, const PathEntry& path,
                            const std::string& name, base::ByteSpan name_hash) {
  // Must give the same fields in the same order as paths_write_entry. It runs twice per saved
  // path, first to measure and then to write, so both runs have to see the same data.
  out.array(10).bytes(destination).f64(path.timestamp);
  if (path.next_hop) {
    out.bytes(*path.next_hop);
  } else {
    out.nil();
  }
  // The array length has to come from this list, which is what gets written, and not from
  // path.random_blobs.
  const auto blobs = persisted_blobs(path.random_blobs);
  out.u64(path.hops).f64(path.expires).array(blobs.size());
  for (const RandomBlob& blob : blobs) out.bytes(blob);
  out.u64(path.interface_id).text(name).bytes(name_hash);
  if (path.packet_hash) {
    out.bytes(*path.packet_hash);
  } else {
    out.nil();
  }
}

// An interface's name and its hash, computed once per save rather than once per path.
struct NamedInterface {
  // Points into the snapshot's name map, so it is valid only as long as the snapshot lives.
  const std::string* name;
  base::ByteVec hash;
};

}  // namespace

// An empty result means that the data is not in the plain form, not that it is damaged. The
// minimum of 24 bytes is 1 for the array head, 2 * 9 for the float64 values and at least 1 for
// each of the other five fields.
std::optional<PersistedPathTable> decode_plain_path_table(base::ByteSpan data) {
  return decode_plain_table<PersistedPathTable>(data, kPlainPathEntryMinBytes, paths_read_plain_entry);
}

// A later load finds the interface by its name or name hash, since ids are given out anew, so a
// path without a known name yields nothing.
std::optional<PersistedPathEntry> persist_path(const Hash16& destination, const PathEntry& path,
                                               const std::map<uint64_t, std::string>& interface_names) {
  const auto name = interface_names.find(path.interface_id);
  if (name == interface_names.end()) return std::nullopt;
  return PersistedPathEntry{to_byte_vec(destination),        path.timestamp,
                            to_byte_vec(path.next_hop),      path.hops,
                            path.expires,                    persisted_blob_bytes(path.random_blobs),
                            path.interface_id,               name->second,
                            interface_name_hash(name->second), to_byte_vec(path.packet_hash)};
}

// Skipped paths leave no gap, and the version stays at the default of the table type.
PersistedPathTable build_path_table(const RoutingSnapshot& snapshot) {
  PersistedPathTable table;
  for (const auto& [destination, path] : snapshot.paths) {
    auto entry = persist_path(destination, path, snapshot.interface_names);
    if (entry) table.entries.push_back(std::move(*entry));
  }
  return table;
}

std::expected<base::ByteVec, PersistenceError> encode_path_table(const PersistedPathTable& table) {
  return encode_routing_value([&] {
    base::RecordWriter out;
    out.array(2).array(table.entries.size());
    for (const PersistedPathEntry& entry : table.entries) paths_write_entry(out, entry);
    out.u64(table.version);
    return out.take();
  });
}

std::expected<base::ByteVec, PersistenceError> encode_path_table_from(const RoutingSnapshot& snapshot) {
  std::map<uint64_t, NamedInterface> interfaces;
  // References to the names stay valid because the snapshot is not changed during the save.
  for (const auto& [id, name] : snapshot.interface_names) interfaces.emplace(id, NamedInterface{&name, interface_name_hash(name)});
  // Writes the table to `out`: measured first, then written into room of exactly its size.
  const auto write = [&](auto& out, size_t count) {
    // The length stands before the entries, so count must equal the number of paths that pass the
    // test below. With paths on interfaces 1, 1 and 7 and a name for 1 alone, it is 2.
    out.array(2).array(count);
    for (const auto& [destination, path] : snapshot.paths) {
      const auto named = interfaces.find(path.interface_id);
      if (named != interfaces.end()) paths_write_live_entry(out, destination, path, *named->second.name, named->second.hash);
    }
    out.u64(kPathTableVersion);
  };
  size_t count = 0;
  // Has to apply the same condition as the writing loop; otherwise the announced length would not
  // fit the entries that follow.
  for (const auto& [destination, path] : snapshot.paths) count += interfaces.contains(path.interface_id) ? 1 : 0;
  base::RecordSize size;
  // The measuring pass goes through the same lambda as the real one, so the size cannot drift from
  // what is written.
  write(size, count);
  return encode_routing_value([&] {
    base::RecordWriter out;
    out.reserve(size.size());  // one allocation for a file that may run to tens of megabytes
    write(out, count);
    return out.take();
  });
}

// Falling back is no error in itself. If both decoders refuse the data, the caller gets the
// generic decoder's error.
std::expected<PersistedPathTable, base::RecordError> decode_path_table(base::ByteSpan data) {
  if (auto plain = decode_plain_path_table(data)) return std::move(*plain);
  return decode_generic_path_table(data);
}

std::expected<PersistedPathTable, base::RecordError> decode_generic_path_table(base::ByteSpan data) {
  return decode_versioned_table<PersistedPathTable>(data, kPathTableLayout, paths_read_entry);
}

std::expected<std::optional<PersistedPathTable>, PersistenceError> read_path_table_file(
    const std::filesystem::path& path) {
  // Versions 1 to 4 are accepted and 4 is the one named as expected; a file of version 5 gives
  // "expected 4, found 5".
  return read_versioned_table_file(path, decode_path_table, {1, 2, 3, 4}, kPathTableVersion);
}

std::expected<void, PersistenceError> write_path_table_file(const std::filesystem::path& path,
                                                            const PersistedPathTable& table) {
  return write_encoded_file(path, encode_path_table(table));
}

std::expected<void, PersistenceError> write_path_table_file_from(const std::filesystem::path& path,
                                                                 const RoutingSnapshot& snapshot) {
  // Gives the file that build_path_table and write_path_table_file would, without holding a second
  // copy of every path. The encoding result is handed on unopened, with its error if it has one.
  return write_encoded_file(path, encode_path_table_from(snapshot));
}

}  // namespace rns::transport
