/*
 * Writes and reads blackhole manifests, MessagePack maps from a 16-byte identity hash to its
 * source, until and reason, and merges them into the blackhole table. A received payload goes
 * through parse_blackhole_manifest, then check_manifest_publisher, then apply_blackhole_manifest.
 * The last step does not check the publisher itself, so that order matters. Lifetimes travel as
 * absolute end times and become a ttl again on arrival. Failures come back as ManifestError
 * values, and one bad entry refuses the whole manifest.
 */
#include "rns-transport/actor/rpc/manifest.hpp"

#include <msgpack.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"
#include "base/text/utf8.hpp"

namespace rns::transport {

namespace {

constexpr const char* kManifestEncodeText = "error while writing multi-byte MessagePack value";

ManifestError manifest_error(ManifestError::Kind kind, std::string detail = {}) { return {kind, std::move(detail)}; }

void manifest_pack_entry(base::RecordWriter& packer, const Hash16& identity, const BlackholeEntry& entry,
                         const Hash16& publisher) {
  packer.bin(identity);
  // The count must match the key and value pairs written below.
  packer.map(3);
  packer.text("source");
  // The publisher is written as the source because the receiver refuses entries whose source
  // differs from it.
  packer.bin(publisher);
  packer.text("until");
  if (entry.ttl) {
    // Sent as an end time, so the delay until it is applied does not lengthen the block: created
    // 100 with ttl 50 is sent as 150, and applying it at 120 leaves a ttl of 30.
    packer.f64(entry.created + *entry.ttl);
  } else {
    packer.nil();
  }
  packer.text("reason");
  // A custom label wins over the standard one for the reason.
  packer.text(entry.reason_label ? *entry.reason_label : blackhole_reason_label(entry.reason));
}

// None for a key that is not one of the three names, which the caller skips, so extra fields do
// not spoil an entry. The view points into the decoded message and is valid only as long as that
// is.
std::optional<std::string_view> manifest_field_name(const msgpack::object& key) {
  if (key.type != msgpack::type::STR) return std::nullopt;
  const std::string_view name(key.via.str.ptr, key.via.str.size);
  if (!base::is_valid_utf8(name)) return std::nullopt;
  if (name == "source" || name == "until" || name == "reason") return name;
  return std::nullopt;
}

// Only the binary type passes; a 16-character string does not.
bool manifest_is_hash(const msgpack::object& value) {
  return value.type == msgpack::type::BIN && value.via.bin.size == 16;
}

// Call only after manifest_is_hash has accepted the value, as the copy relies on its type and its
// 16 bytes.
Hash16 manifest_hash_of(const msgpack::object& value) {
  Hash16 hash;
  std::memcpy(hash.data(), value.via.bin.ptr, hash.size());
  return hash;
}

// The outer optional says whether the value was acceptable, the inner one whether there is an end.
// Nil gives a present outer and an empty inner, meaning no end; a wrong type gives an empty outer.
std::optional<std::optional<double>> manifest_until_of(const msgpack::object& value) {
  switch (value.type) {
    case msgpack::type::NIL:
      return std::optional<double>();
    case msgpack::type::POSITIVE_INTEGER:
      return std::optional(static_cast<double>(value.via.u64));
    case msgpack::type::NEGATIVE_INTEGER:
      return std::optional(static_cast<double>(value.via.i64));
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      // NaN would never lapse nor block, and infinity is no time: a peer's bytes, refused.
      if (!std::isfinite(value.via.f64)) return std::nullopt;
      // The library keeps 32-bit floats widened in the same f64 member, so both types are read
      // alike.
      return std::optional(value.via.f64);
    default:
      return std::nullopt;
  }
}

// More lenient than the other fields: nil and text that is not valid UTF-8 both become an empty
// reason, and only another type is refused.
std::optional<std::string> manifest_reason_of(const msgpack::object& value) {
  if (value.type == msgpack::type::NIL) return std::string();
  if (value.type != msgpack::type::STR) return std::nullopt;
  std::string text(value.via.str.ptr, value.via.str.size);
  if (!base::is_valid_utf8(text)) text.clear();
  return text;
}

// Collects fields as they turn up, in whatever order. An empty outer optional means not seen yet.
struct ManifestFields {
  std::optional<Hash16> source;
  std::optional<std::optional<double>> until;
  std::optional<std::string> reason;
};

// Takes only names that manifest_field_name let through, since any name other than source and
// until is read as the reason. A repeated field overwrites the earlier value.
std::expected<void, ManifestError> manifest_read_field(ManifestFields& fields, std::string_view name,
                                                       const msgpack::object& value) {
  const auto malformed = [&] {
    return std::unexpected(manifest_error(ManifestError::Kind::MalformedField, std::string(name)));
  };
  if (name == "source") {
    if (!manifest_is_hash(value)) return malformed();
    fields.source = manifest_hash_of(value);
  } else if (name == "until") {
    fields.until = manifest_until_of(value);
    if (!fields.until) return malformed();
  } else {
    fields.reason = manifest_reason_of(value);
    if (!fields.reason) return malformed();
  }
  return {};
}

std::expected<ManifestEntry, ManifestError> manifest_read_entry(const Hash16& identity, const msgpack::object& value) {
  if (value.type != msgpack::type::MAP) return std::unexpected(manifest_error(ManifestError::Kind::EntryNotMap));
  ManifestFields fields;
  for (const auto& pair : std::span(value.via.map.ptr, value.via.map.size)) {
    const auto name = manifest_field_name(pair.key);
    if (!name) continue;
    if (auto read = manifest_read_field(fields, *name, pair.val); !read) return std::unexpected(read.error());
  }
  const auto missing = [](const char* name) {
    return std::unexpected(manifest_error(ManifestError::Kind::MissingRequiredField, name));
  };
  if (!fields.source) return missing("source");
  // Tests the outer optional, so an explicit nil counts as given while an absent key is an error.
  if (!fields.until) return missing("until");
  if (!fields.reason) return missing("reason");
  return ManifestEntry{identity, *fields.until, std::move(*fields.reason), *fields.source};
}

}  // namespace

// The detail holds the field name for the two field errors and the underlying text for decode and
// encode errors.
std::string ManifestError::message() const {
  switch (kind) {
    case Kind::RootNotMap:
      return "manifest root is not a map";
    case Kind::KeyNotIdentityHash:
      return "manifest key is not 16-byte identity hash";
    case Kind::EntryNotMap:
      return "manifest entry is not a map";
    case Kind::MissingRequiredField:
      return "manifest entry missing required field: " + detail;
    case Kind::MalformedField:
      return "manifest entry has malformed field: " + detail;
    case Kind::Decode:
      return "msgpack decode error: " + detail;
    case Kind::Encode:
      return "msgpack encode error: " + detail;
    case Kind::ForeignSource:
      return "manifest entry source is not the publisher";
  }
  return detail;
}

std::expected<base::ByteVec, ManifestError> build_blackhole_manifest(const ManifestOffer& entries,
                                                                     const Hash16& publisher) {
  try {
    base::RecordWriter packer;
    packer.map(entries.size());
    for (const auto& [identity, entry] : entries) manifest_pack_entry(packer, identity, entry, publisher);
    return packer.take();
  } catch (const std::exception&) {
    // The exception's own text is dropped for a fixed one, and no partly written bytes are
    // returned.
    return std::unexpected(manifest_error(ManifestError::Kind::Encode, kManifestEncodeText));
  }
}

std::expected<std::vector<ManifestEntry>, ManifestError> parse_blackhole_manifest(base::ByteSpan payload) {
  auto decoded = base::DecodedValue::parse(payload);
  if (!decoded) return std::unexpected(manifest_error(ManifestError::Kind::Decode, decoded.error().message()));
  const msgpack::object& root = decoded->root();
  if (root.type != msgpack::type::MAP) return std::unexpected(manifest_error(ManifestError::Kind::RootNotMap));
  // Being an ordered map, it hands the entries out sorted by identity hash, whatever their order
  // in the payload.
  std::map<Hash16, ManifestEntry> kept;
  for (const auto& pair : std::span(root.via.map.ptr, root.via.map.size)) {
    if (!manifest_is_hash(pair.key)) return std::unexpected(manifest_error(ManifestError::Kind::KeyNotIdentityHash));
    const Hash16 identity = manifest_hash_of(pair.key);
    auto entry = manifest_read_entry(identity, pair.val);
    if (!entry) return std::unexpected(entry.error());
    // When an identity appears twice the later entry wins, though the earlier one must still have
    // been well formed.
    kept.insert_or_assign(identity, std::move(*entry));
  }
  std::vector<ManifestEntry> out;
  out.reserve(kept.size());
  for (auto& [identity, entry] : kept) out.push_back(std::move(entry));
  return out;
}

// A manifest without entries passes, as there is no source to differ.
std::expected<void, ManifestError> check_manifest_publisher(std::span<const ManifestEntry> entries,
                                                            const Hash16& publisher) {
  const bool foreign = std::ranges::any_of(entries, [&](const ManifestEntry& e) { return e.source != publisher; });
  if (foreign) return std::unexpected(manifest_error(ManifestError::Kind::ForeignSource));
  return {};
}

// The count includes entries that merely renew one from the same source, so applying a manifest
// again still reports them. Entries the manifest no longer lists stay in the table.
size_t apply_blackhole_manifest(std::unordered_map<Hash16, BlackholeEntry, base::ArrayHash>& table,
                                std::span<const ManifestEntry> entries, double now,
                                const std::optional<Hash16>& own_identity) {
  size_t count = 0;
  for (const ManifestEntry& entry : entries) {
    // An end equal to `now` has already passed, matching is_live_blackhole, where a ttl of 0 is
    // not live.
    if (entry.until && now >= *entry.until) continue;
    // Keeps a manifest from blackholing this transport's own identity. Without an own identity the
    // comparison is never equal and nothing is skipped here.
    if (entry.identity_hash == own_identity) continue;
    // A manifest never overrides our own entry, nor one another publisher gave us.
    if (auto held = table.find(entry.identity_hash); held != table.end() && held->second.source != entry.source) {
      // One comparison covers both cases, because our own entries have an empty source and that
      // differs from any hash.
      continue;
    }
    BlackholeEntry merged;
    // The age restarts on arrival, so the ttl must be counted from `now` as well for the two to
    // add up to the sent end.
    merged.created = now;
    if (entry.until) merged.ttl = std::max(*entry.until - now, 0.0);
    merged.reason = parse_blackhole_reason(entry.reason);
    merged.reason_label = entry.reason;
    merged.source = entry.source;
    table.insert_or_assign(entry.identity_hash, std::move(merged));
    ++count;
  }
  return count;
}

}  // namespace rns::transport
