/*
 * Stores two generations of packet hashes as one flat MessagePack array and reads them back as a
 * single list. Writing encodes the whole array in memory and then hands it to write_routing_file.
 * Reading picks one of two file names, parses the bytes once, and tries the plain array before the
 * older record that wraps the same list with a version. The boundary between the generations is
 * not stored, so a reader gets their order but not where one ends.
 */
#include "rns-transport/actor/persistence/hashlist.hpp"

#include "base/file.hpp"
#include "base/msgpack/record.hpp"
#include "base/msgpack/writer.hpp"
#include "rns-transport/actor/persistence/codec.hpp"

namespace rns::transport {
namespace {

// The order here fixes the indices used in hashlist_read_legacy: fields[0] is "hashes" and
// fields[1] is "version".
constexpr base::RecordField kHashlistFields[] = {{"hashes"}, {"version"}};
constexpr base::RecordLayout kHashlistLayout{"PersistedHashlist", kHashlistFields};

// Appends the 32-byte hashes among the byte strings of `value` to `out`, up to the limit;
// any element that is not a byte string fails the whole list.
std::expected<void, base::RecordError> hashlist_read_hashes(const msgpack::object& value, std::vector<Hash32>& out) {
  PERSISTENCE_TRY(list, base::ObjectList::read(value));
  for (const msgpack::object& item : list.items()) {
    std::optional<Hash32> hash;
    // Binary elements are taken directly; other forms go through base::read_bytes, which also
    // takes a hash stored as an array of 32 small integers.
    if (item.type == msgpack::type::BIN) {
      hash = exact_byte_array<32>(base::string_or_binary_bytes(item));
    } else {
      PERSISTENCE_TRY(bytes, base::read_bytes(item));
      hash = exact_byte_array<32>(bytes);
    }
    // An element of another length leaves `hash` empty and is skipped. Past the limit, elements
    // are still checked for type but no longer stored, so the earliest ones are kept.
    if (hash && out.size() < kHashlistMaxEntries) out.push_back(*hash);
  }
  return {};
}

std::expected<std::vector<Hash32>, base::RecordError> hashlist_read_legacy(const msgpack::object& root) {
  PERSISTENCE_TRY(fields, base::read_record_fields(root, kHashlistLayout));
  std::vector<Hash32> hashes;
  if (auto read = hashlist_read_hashes(*fields[0], hashes); !read) return std::unexpected(read.error());
  PERSISTENCE_TRY(version, read_u32_field(*fields[1]));
  (void)version;  // any version is read alike
  return hashes;
}

}  // namespace

std::expected<base::ByteVec, PersistenceError> encode_packet_hashlist(std::span<const Hash32> current,
                                                                      std::span<const Hash32> previous) {
  return encode_routing_value([&] {
    base::RecordWriter out;
    // The header is counted at its largest, five bytes, and each hash at 2 + 32. Three hashes
    // reserve 5 + 3 * 34 = 107 bytes and use 103, because a short array needs a one-byte header.
    constexpr size_t kArrayHeader = 5;
    constexpr size_t kBinHeader = 2;
    out.reserve(kArrayHeader + (current.size() + previous.size()) * (kBinHeader + sizeof(Hash32)));
    out.array(current.size() + previous.size());
    for (const Hash32& hash : current) out.bin(hash);
    for (const Hash32& hash : previous) out.bin(hash);
    return out.take();
  });
}

std::expected<void, PersistenceError> write_packet_hashlist(const std::filesystem::path& path,
                                                            std::span<const Hash32> current,
                                                            std::span<const Hash32> previous) {
  auto bytes = encode_packet_hashlist(current, previous);
  // A failed encoding returns before the file is touched, so the previous list stays on disk.
  if (!bytes) return std::unexpected(bytes.error());
  return write_routing_file(path, *bytes, base::FileSync::Deferred);
}

std::expected<std::vector<Hash32>, base::RecordError> decode_packet_hashlist(base::ByteSpan data) {
  auto decoded = base::DecodedValue::parse(data);
  // Both layouts are tried, and fail alike on bytes that hold no value.
  if (!decoded) return std::unexpected(base::RecordError{decoded.error().text + "; " + decoded.error().text});
  std::vector<Hash32> hashes;
  // `hashes` may be partly filled when this fails; the older layout is read into a vector of its
  // own, so nothing of the failed attempt leaks into the result.
  auto plain = hashlist_read_hashes(decoded->root(), hashes);
  if (plain) return hashes;
  auto legacy = hashlist_read_legacy(decoded->root());
  if (legacy) return legacy;
  return std::unexpected(base::RecordError{plain.error().text + "; " + legacy.error().text});
}

std::expected<std::optional<std::vector<Hash32>>, PersistenceError> read_packet_hashlist_file(
    const std::filesystem::path& storage_dir) {
  PERSISTENCE_TRY(data, read_routing_file(storage_dir / kPacketHashlistFileName));
  // The older name is tried only when the first file is absent. A present but damaged
  // "packet_hashlist" ends in Deserialize below, even if the older file is intact.
  if (!data) {
    PERSISTENCE_TRY(legacy_data, read_routing_file(storage_dir / kLegacyHashlistFileName));
    data = std::move(legacy_data);
  }
  if (!data) return std::nullopt;
  auto hashes = decode_packet_hashlist(*data);
  if (!hashes) return std::unexpected(PersistenceError::deserialize(hashes.error().text));
  return std::optional(std::move(*hashes));
}

}  // namespace rns::transport
