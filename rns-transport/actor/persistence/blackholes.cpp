/*
 * Carries the blackhole list between a routing snapshot and its MessagePack file. Going out,
 * entries without a source are copied into a table, encoded as nested arrays and handed to the
 * file writer. Coming in, the shared table decoder checks the outer record and calls the entry
 * reader here for its list items. Layouts, entry reader and entry writer agree on field positions
 * alone, so a change of order has to be made in all of them together.
 */
#include "rns-transport/actor/persistence/blackholes.hpp"

#include <array>

#include "base/msgpack/record.hpp"
#include "base/msgpack/writer.hpp"
#include "base/text/utf8.hpp"

#include "rns-transport/actor/persistence/codec.hpp"

namespace rns::transport {
namespace {

using base::FieldPresence;
using base::RecordField;

constexpr RecordField kBlackholeTableFields[] = {{"entries"}, {"version"}};
constexpr base::RecordLayout kBlackholeTableLayout{"PersistedBlackholeTable", kBlackholeTableFields};

// Positions here are the indexes f[0] to f[4] in the entry reader. An array may stop after ttl,
// since the last two fields are defaulted, but an array of two elements is refused.
constexpr RecordField kBlackholeEntryFields[] = {
    {"identity_hash"},
    {"created"},
    {"ttl", FieldPresence::MapOptional},
    {"reason", FieldPresence::Defaulted},
    {"reason_label", FieldPresence::Defaulted},
};
constexpr base::RecordLayout kBlackholeEntryLayout{"PersistedBlackholeEntry", kBlackholeEntryFields};

// The position of a name is the numeric value of its enumerator, because lookups cast in both
// directions. Reordering the names would change what an index stored in a file means: 2 has to
// stay RateLimit.
constexpr std::array<std::string_view, 4> kBlackholeReasonNames = {"Manual", "Malformed", "RateLimit",
                                                                   "ProtocolViolation"};

// Matches the exact bytes, so case and underscores count: "RateLimit" is found at i = 2, while
// "rate_limit" ends in the error.
std::expected<BlackholeReason, base::RecordError> blackholes_reason_by_name(const msgpack::object& value) {
  const base::ByteSpan bytes = base::string_or_binary_bytes(value);
  const std::string_view name(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (size_t i = 0; i < kBlackholeReasonNames.size(); ++i) {
    if (kBlackholeReasonNames[i] == name) return static_cast<BlackholeReason>(i);
  }
  // The text goes into a log line: only short, valid UTF-8 is quoted.
  const std::string shown = name.size() <= 64 && base::is_valid_utf8(name) ? std::string(name) : "...";
  // The names are spelled out again in this text, and the bound 4 in the index error below, so a
  // new reason must be added there by hand too.
  return std::unexpected(base::RecordError{
      "unknown variant `" + shown + "`, expected one of `Manual`, `Malformed`, `RateLimit`, `ProtocolViolation`"});
}

// A reason as its name, its index, or a map of one pair {name or index: nil}.
std::expected<BlackholeReason, base::RecordError> blackholes_read_reason(const msgpack::object& value, bool nested) {
  switch (value.type) {
    case msgpack::type::STR:
    case msgpack::type::BIN:
      return blackholes_reason_by_name(value);
    case msgpack::type::POSITIVE_INTEGER:
      // The bound is checked on the full 64-bit value before the cast, so a large index cannot be
      // narrowed into a valid reason.
      if (value.via.u64 < kBlackholeReasonNames.size()) return static_cast<BlackholeReason>(value.via.u64);
      return std::unexpected(base::invalid_value_error(value, "variant index 0 <= i < 4"));
    case msgpack::type::MAP:
      // {"Malformed": nil} is read through its key. That inner call has nested set, so a map used
      // as a key gets the type error and the recursion stops after one level.
      if (!nested && value.via.map.size == 1 && value.via.map.ptr[0].val.type == msgpack::type::NIL) {
        return blackholes_read_reason(value.via.map.ptr[0].key, true);
      }
      [[fallthrough]];
    default:
      return std::unexpected(base::invalid_type_error(value, "enum BlackholeReason"));
  }
}

std::expected<PersistedBlackholeEntry, base::RecordError> blackholes_read_entry(const msgpack::object& value) {
  // The first two fields are dereferenced without a test, relying on read_record_fields to refuse
  // an entry that lacks them. The other three may be empty.
  PERSISTENCE_TRY(f, base::read_record_fields(value, kBlackholeEntryLayout));
  PERSISTENCE_TRY(identity_hash, base::read_bytes(*f[0]));
  PERSISTENCE_TRY(created, base::read_f64(*f[1]));
  std::optional<double> ttl;
  if (f[2]) {
    PERSISTENCE_TRY(value_ttl, base::read_optional(*f[2], base::read_f64));
    ttl = value_ttl;
  }
  // A reason left out means Manual, but a nil in its place is a type error, unlike ttl and label,
  // where nil reads as absent.
  BlackholeReason reason = BlackholeReason::Manual;
  if (f[3]) {
    PERSISTENCE_TRY(value_reason, blackholes_read_reason(*f[3], false));
    reason = value_reason;
  }
  PERSISTENCE_TRY(label, read_optional_text_field(f[4]));
  return PersistedBlackholeEntry{std::move(identity_hash), created, ttl, reason, std::move(label)};
}

void blackholes_write_entry(base::RecordWriter& out, const PersistedBlackholeEntry& entry) {
  // Five elements are announced whatever the entry holds, so absent values below must be written
  // as nil to keep the later fields in position.
  out.array(5).bytes(entry.identity_hash).f64(entry.created);
  if (entry.ttl) {
    out.f64(*entry.ttl);
  } else {
    out.nil();
  }
  out.text(blackhole_reason_name(entry.reason));
  write_optional_text(out, entry.reason_label);
}

}  // namespace

std::string_view blackhole_reason_name(BlackholeReason reason) {
  const auto index = static_cast<size_t>(reason);
  // A value outside the array is named "Manual", which keeps the access in bounds.
  return index < kBlackholeReasonNames.size() ? kBlackholeReasonNames[index] : kBlackholeReasonNames[0];
}

PersistedBlackholeTable build_blackhole_table(const RoutingSnapshot& snapshot) {
  // The version keeps its default, so a table built here is stored as the current version whatever
  // version an earlier file had.
  PersistedBlackholeTable table;
  for (const auto& [identity, entry] : snapshot.blackholes) {
    if (entry.source) continue;
    table.entries.push_back({to_byte_vec(identity), entry.created, entry.ttl, entry.reason, entry.reason_label});
  }
  return table;
}

std::expected<base::ByteVec, PersistenceError> encode_blackhole_table(const PersistedBlackholeTable& table) {
  // Encoding runs inside the callback so that a failed allocation or an excessive length comes
  // back as a serialization error instead of an exception.
  return encode_routing_value([&] {
    base::RecordWriter out;
    // The counts are promises: exactly this many entries must follow, then the version as second
    // element of the outer array.
    out.array(2).array(table.entries.size());
    for (const PersistedBlackholeEntry& entry : table.entries) blackholes_write_entry(out, entry);
    out.u64(table.version);
    return out.take();
  });
}

std::expected<PersistedBlackholeTable, base::RecordError> decode_blackhole_table(base::ByteSpan data) {
  return decode_versioned_table<PersistedBlackholeTable>(data, kBlackholeTableLayout, blackholes_read_entry);
}

std::expected<std::optional<PersistedBlackholeTable>, PersistenceError> read_blackhole_table_file(
    const std::filesystem::path& path) {
  // Versions 1 and 2 go through the same decoder; the last argument is the version a mismatch
  // message names as expected.
  return read_versioned_table_file(path, decode_blackhole_table, {1, 2}, kBlackholeTableVersion);
}

std::expected<void, PersistenceError> write_blackhole_table_file(const std::filesystem::path& path,
                                                                 const PersistedBlackholeTable& table) {
  return write_encoded_file(path, encode_blackhole_table(table));
}

}  // namespace rns::transport
