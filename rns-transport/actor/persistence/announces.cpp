/*
 * Converts known destinations to and from the msgpack announce cache, an array of entries followed
 * by a version. Writing goes either through PersistedAnnounceCache or straight from a routing
 * snapshot, and both routes must give the same field order. Reading tries a strict decoder for the
 * written form first and falls back to a layout-driven one; the older V5 form has its own entry
 * reader. Decoded entries hold byte strings of unchecked length, so
 * known_destination_from_persisted is where lengths and the public key are tested before an entry
 * becomes a KnownDestination.
 */
#include "rns-transport/actor/persistence/announces.hpp"

#include <array>
#include <optional>

#include "base/msgpack/record.hpp"
#include "base/msgpack/writer.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-transport/actor/persistence/codec.hpp"
#include "rns-transport/actor/persistence/plain_reader.hpp"

namespace rns::transport {
namespace {

using base::FieldPresence;
using base::RecordField;

// The current and the V5 cache share this outer record; they differ in the layout name and in how
// an entry is read.
constexpr RecordField kAnnounceCacheFields[] = {{"entries"}, {"version"}};
constexpr base::RecordLayout kAnnounceCacheLayout{"PersistedAnnounceCache", kAnnounceCacheFields};
constexpr base::RecordLayout kLegacyAnnounceCacheLayout{"LegacyPersistedAnnounceCacheV5", kAnnounceCacheFields};

// The order here is the position in the file, and the readers below index by it, as in f[6] for
// packet_hash. A field put in the middle would shift those indexes, the plain reader and both
// writers.
constexpr RecordField kAnnounceEntryFields[] = {
    {"destination_hash"},
    {"hops"},
    {"app_data", FieldPresence::MapOptional},
    {"timestamp"},
    {"public_key", FieldPresence::MapOptional},
    {"ratchet", FieldPresence::MapOptional},
    {"packet_hash", FieldPresence::Defaulted},
    {"retained"},
    {"name_hash"},
    {"is_path_response", FieldPresence::Defaulted},
    {"last_used", FieldPresence::Defaulted},
};
constexpr base::RecordLayout kAnnounceEntryLayout{"PersistedAnnounceEntry", kAnnounceEntryFields};

// Position 6 holds the raw packet here and the packet hash in the current layout. The other eight
// positions agree, which is what lets one function read the common fields.
constexpr RecordField kLegacyAnnounceEntryFields[] = {
    {"destination_hash"},
    {"hops"},
    {"app_data", FieldPresence::MapOptional},
    {"timestamp"},
    {"public_key", FieldPresence::MapOptional},
    {"ratchet", FieldPresence::MapOptional},
    {"raw_packet"},
    {"retained"},
    {"name_hash"},
};
constexpr base::RecordLayout kLegacyAnnounceEntryLayout{"LegacyPersistedAnnounceEntryV5", kLegacyAnnounceEntryFields};

// The fields both layouts share, at the same positions.
struct AnnouncesCommonFields {
  // Byte strings stay as long as they were read; the fixed sizes are enforced later, when the
  // entry is turned into a KnownDestination.
  base::ByteVec destination_hash;
  uint8_t hops = 0;
  std::optional<base::ByteVec> app_data;
  double timestamp = 0.0;
  std::optional<base::ByteVec> public_key;
  std::optional<base::ByteVec> ratchet;
  bool retained = false;
  base::ByteVec name_hash;
};

std::expected<AnnouncesCommonFields, base::RecordError> announces_read_common(
    const std::vector<std::optional<msgpack::object>>& f) {
  // The required fields are dereferenced with no presence test, so this relies on
  // read_record_fields having failed already if one is absent. The optional ones are passed on
  // undereferenced. Position 6 is left to the caller, since its meaning depends on the layout.
  PERSISTENCE_TRY(destination, base::read_bytes(*f[0]));
  PERSISTENCE_TRY(hops, read_u8_field(*f[1]));
  PERSISTENCE_TRY(app_data, read_optional_byte_string(f[2]));
  PERSISTENCE_TRY(timestamp, base::read_f64(*f[3]));
  PERSISTENCE_TRY(public_key, read_optional_byte_string(f[4]));
  PERSISTENCE_TRY(ratchet, read_optional_byte_string(f[5]));
  PERSISTENCE_TRY(retained, base::read_flag(*f[7]));
  PERSISTENCE_TRY(name_hash, base::read_bytes(*f[8]));
  return AnnouncesCommonFields{std::move(destination), hops,     std::move(app_data), timestamp,
                               std::move(public_key),  std::move(ratchet), retained, std::move(name_hash)};
}

std::expected<PersistedAnnounceEntry, base::RecordError> announces_read_entry(const msgpack::object& value) {
  PERSISTENCE_TRY(f, base::read_record_fields(value, kAnnounceEntryLayout));
  PERSISTENCE_TRY(common, announces_read_common(f));
  PERSISTENCE_TRY(packet_hash, read_optional_byte_string(f[6]));
  // An entry that ends before this field still loads, with false standing in for it.
  bool is_path_response = false;
  if (f[9]) {
    PERSISTENCE_TRY(flag, base::read_flag(*f[9]));
    is_path_response = flag;
  }
  std::optional<double> last_used;
  // Two inputs lead to an empty last_used: the field is absent, or it is present and nil.
  if (f[10]) {
    PERSISTENCE_TRY(used, base::read_optional(*f[10], base::read_f64));
    last_used = used;
  }
  return PersistedAnnounceEntry{std::move(common.destination_hash), common.hops,       std::move(common.app_data),
                                common.timestamp,                   std::move(common.public_key),
                                std::move(common.ratchet),          std::move(packet_hash), common.retained,
                                std::move(common.name_hash),        is_path_response,  last_used};
}

std::expected<LegacyPersistedAnnounceEntryV5, base::RecordError> announces_read_legacy_entry(
    const msgpack::object& value) {
  PERSISTENCE_TRY(f, base::read_record_fields(value, kLegacyAnnounceEntryLayout));
  PERSISTENCE_TRY(common, announces_read_common(f));
  PERSISTENCE_TRY(raw_packet, base::read_bytes(*f[6]));
  return LegacyPersistedAnnounceEntryV5{std::move(common.destination_hash), common.hops, std::move(common.app_data),
                                        common.timestamp, std::move(common.public_key), std::move(common.ratchet),
                                        std::move(raw_packet), common.retained, std::move(common.name_hash)};
}

// The fewest bytes an entry in the written form takes: nine fields, one of them a float64.
constexpr size_t kPlainAnnounceEntryMinBytes = 17;

// An entry in the written form; the last two fields may be left off, as the layout allows.
std::optional<PersistedAnnounceEntry> announces_read_plain_entry(PlainRecordReader& in) {
  const auto fields = in.array();
  // Nine fields is an entry without is_path_response and last_used, eleven is what the writers
  // here produce. Any other count gives up on the plain form, which sends the whole cache to the
  // generic decoder.
  if (!fields || *fields < 9 || *fields > 11) return std::nullopt;
  auto destination = in.bytes();
  // The limit of 0xFF is what lets the cast to uint8_t below keep the value whole.
  auto hops = in.uint(0xFF);
  auto app_data = in.optional_bytes();
  auto timestamp = in.f64();
  auto public_key = in.optional_bytes();
  auto ratchet = in.optional_bytes();
  auto packet_hash = in.optional_bytes();
  auto retained = in.flag();
  auto name_hash = in.bytes();
  auto is_path_response = *fields > 9 ? in.flag() : std::optional(false);
  // The outer optional says whether the read worked, the inner one whether there is a time. A
  // missing field must therefore give a filled outer optional around an empty inner one, or the
  // dereference at the end would have nothing to read.
  auto last_used = *fields > 10 ? in.optional_f64() : std::optional(std::optional<double>());
  // The reads above are not tested one by one. This single check has to come before the
  // dereferences that build the entry.
  if (!in.ok()) return std::nullopt;
  return PersistedAnnounceEntry{std::move(*destination), static_cast<uint8_t>(*hops), std::move(*app_data),
                                *timestamp,              std::move(*public_key),      std::move(*ratchet),
                                std::move(*packet_hash), *retained,                   std::move(*name_hash),
                                *is_path_response,       *last_used};
}

void announces_write_entry(base::RecordWriter& out, const PersistedAnnounceEntry& entry) {
  // The 11 must equal the number of values written below. An empty optional is written as nil and
  // not left out, so the fields after it keep their positions.
  out.array(11).bytes(entry.destination_hash).u64(entry.hops);
  write_optional_byte_string(out, entry.app_data);
  out.f64(entry.timestamp);
  write_optional_byte_string(out, entry.public_key);
  write_optional_byte_string(out, entry.ratchet);
  write_optional_byte_string(out, entry.packet_hash);
  out.boolean(entry.retained).bytes(entry.name_hash).boolean(entry.is_path_response);
  if (entry.last_used) {
    out.f64(*entry.last_used);
  } else {
    out.nil();
  }
}

// Out is either the real writer or the size counter. N is deduced, so the 64-byte key and the
// 32-byte ratchet and packet hash share this code.
template <typename Out, size_t N>
void announces_write_optional(Out& out, const std::optional<std::array<uint8_t, N>>& value) {
  if (value) {
    out.bytes(*value);
  } else {
    out.nil();
  }
}

// A known destination's record as persist_known_destination builds it, written without
// building it (or measured, through base::RecordSize).
template <typename Out>
void announces_write_known(Out& out, const KnownDestination& known) {
  // Must stay field for field in step with announces_write_entry, as the same decoders read both
  // outputs.
  out.array(11).bytes(known.destination_hash).u64(known.hops);
  if (known.app_data) {
    out.bytes(*known.app_data);
  } else {
    out.nil();
  }
  out.f64(known.timestamp);
  announces_write_optional(out, known.public_key);
  announces_write_optional(out, known.ratchet);
  announces_write_optional(out, known.packet_hash);
  out.boolean(known.retained).bytes(known.name_hash).boolean(known.is_path_response);
  if (known.last_used) {
    out.f64(*known.last_used);
  } else {
    out.nil();
  }
}

// Whether `public_key` is the key of the identity that, with `name_hash`, names `destination`.
bool announces_key_matches(const Hash16& destination, const NameHash& name_hash, const PublicKey& public_key) {
  // The destination hash is derived from the name hash and the truncated hash of the key, so
  // recomputing it shows whether a stored key belongs to the entry.
  const Hash16 identity = crypto::truncated_hash(public_key);
  return identity::destination_hash(name_hash, identity) == destination;
}

}  // namespace

PersistedAnnounceEntry persist_known_destination(const KnownDestination& known) {
  // The values are matched to the members by position, so reordering PersistedAnnounceEntry means
  // reordering this list. The result owns copies and the known destination is left as it was.
  return PersistedAnnounceEntry{to_byte_vec(known.destination_hash), known.hops,    known.app_data,
                                known.timestamp,                     to_byte_vec(known.public_key),
                                to_byte_vec(known.ratchet),          to_byte_vec(known.packet_hash),
                                known.retained,                      to_byte_vec(known.name_hash),
                                known.is_path_response,              known.last_used};
}

PersistedAnnounceCache build_announce_cache(const RoutingSnapshot& snapshot) {
  PersistedAnnounceCache cache;
  cache.entries.reserve(snapshot.known_destinations.size());
  for (const KnownDestination& known : snapshot.known_destinations) {
    cache.entries.push_back(persist_known_destination(known));
  }
  return cache;
}

std::expected<base::ByteVec, PersistenceError> encode_announce_cache(const PersistedAnnounceCache& cache) {
  return encode_routing_value([&] {
    base::RecordWriter out;
    // Entries come before the version, as in kAnnounceCacheFields; the inner array header carries
    // the entry count.
    out.array(2).array(cache.entries.size());
    for (const PersistedAnnounceEntry& entry : cache.entries) announces_write_entry(out, entry);
    out.u64(cache.version);
    return out.take();
  });
}

std::expected<base::ByteVec, PersistenceError> encode_announce_cache_from(const RoutingSnapshot& snapshot) {
  // Writes the cache to `out`: measured first, then written into room of exactly its size.
  const auto write = [&](auto& out) {
    // Both passes run this one lambda, so the measured size and the written bytes follow the same
    // fields. A field added to just one of them would make the reservation wrong.
    out.array(2).array(snapshot.known_destinations.size());
    for (const KnownDestination& known : snapshot.known_destinations) announces_write_known(out, known);
    out.u64(kAnnounceCacheVersion);
  };
  base::RecordSize size;
  write(size);
  return encode_routing_value([&] {
    base::RecordWriter out;
    out.reserve(size.size());  // one allocation for a file that may run to tens of megabytes
    write(out);
    return out.take();
  });
}

std::expected<PersistedAnnounceCache, base::RecordError> decode_announce_cache(base::ByteSpan data) {
  // An empty result from the plain decoder is no error, only a sign that the data is not in the
  // strict form. Errors that reach the caller come from the generic decoder.
  if (auto plain = decode_plain_announce_cache(data)) return std::move(*plain);
  return decode_generic_announce_cache(data);
}

std::expected<PersistedAnnounceCache, base::RecordError> decode_generic_announce_cache(base::ByteSpan data) {
  return decode_versioned_table<PersistedAnnounceCache>(data, kAnnounceCacheLayout, announces_read_entry);
}

std::optional<PersistedAnnounceCache> decode_plain_announce_cache(base::ByteSpan data) {
  // The minimum of 17 counts eight fields at one byte each and nine bytes for the float64 (a type
  // byte and eight of data). The entry's own array header is not counted, so it is a lower bound.
  return decode_plain_table<PersistedAnnounceCache>(data, kPlainAnnounceEntryMinBytes, announces_read_plain_entry);
}

std::expected<LegacyPersistedAnnounceCacheV5, base::RecordError> decode_legacy_announce_cache(base::ByteSpan data) {
  return decode_versioned_table<LegacyPersistedAnnounceCacheV5>(data, kLegacyAnnounceCacheLayout,
                                                                 announces_read_legacy_entry);
}

std::expected<void, PersistenceError> write_announce_cache_file(const std::filesystem::path& path,
                                                                const PersistedAnnounceCache& cache) {
  // The encoding result is passed on unopened, so a failed encode reaches write_encoded_file as an
  // error instead of bytes.
  return write_encoded_file(path, encode_announce_cache(cache));
}

std::expected<void, PersistenceError> write_announce_cache_file_from(const std::filesystem::path& path,
                                                                     const RoutingSnapshot& snapshot) {
  return write_encoded_file(path, encode_announce_cache_from(snapshot));
}

std::optional<KnownDestination> known_destination_from_persisted(PersistedAnnounceEntry entry) {
  // The destination hash is the one field whose wrong length rejects the entry: 15 bytes here
  // yields nothing at all.
  auto destination = exact_byte_array<16>(entry.destination_hash);
  if (!destination) return std::nullopt;
  KnownDestination known;
  known.destination_hash = *destination;
  known.hops = entry.hops;
  known.app_data = std::move(entry.app_data);
  known.timestamp = entry.timestamp;
  // A name hash that is not 10 bytes is replaced by a default one and the entry is kept. This and
  // destination_hash must be set before the key check below, which uses both.
  known.name_hash = exact_byte_array<10>(entry.name_hash).value_or(NameHash{});
  if (entry.packet_hash) known.packet_hash = exact_byte_array<32>(*entry.packet_hash);
  if (entry.public_key) {
    auto key = exact_byte_array<64>(*entry.public_key);
    // A key of the wrong length, say 63 bytes, or one that does not hash to this destination is
    // dropped while the rest of the entry survives.
    if (key && announces_key_matches(known.destination_hash, known.name_hash, *key)) {
      known.public_key = key;
      // The ratchet is taken only along with an accepted key, so a missing or dropped key leaves
      // it empty too.
      if (entry.ratchet) known.ratchet = exact_byte_array<32>(*entry.ratchet);
    }
  }
  known.retained = entry.retained;
  known.is_path_response = entry.is_path_response;
  known.last_used = entry.last_used;
  return known;
}

}  // namespace rns::transport
