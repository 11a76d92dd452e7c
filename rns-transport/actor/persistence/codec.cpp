/*
 * Supplies the routing file codecs with shared field readers, their writing counterparts and the
 * trimming of stored blobs. Readers pass the first error up unchanged, and the optional ones treat
 * a field left out like a nil, which is what the optional writers emit for an empty value.
 */
#include "rns-transport/actor/persistence/codec.hpp"

#include "rns-crypto/crypto.hpp"

namespace rns::transport {

std::expected<std::optional<base::ByteVec>, base::RecordError> read_optional_byte_string(const FieldObject& field) {
  if (!field) return std::nullopt;
  return base::read_optional(*field, base::read_bytes);
}

std::expected<std::optional<std::string>, base::RecordError> read_optional_text_field(const FieldObject& field) {
  if (!field) return std::nullopt;
  return base::read_optional(*field, base::read_text_or_bin);
}

std::expected<std::vector<base::ByteVec>, base::RecordError> read_byte_string_list(const FieldObject& field) {
  std::vector<base::ByteVec> out;
  // Only a field left out gives the empty list; a value that is present has to be read as a list,
  // and one bad item fails the whole of it.
  if (!field) return out;
  PERSISTENCE_TRY(list, base::ObjectList::read(*field));
  out.reserve(list.items().size());
  for (const msgpack::object& item : list.items()) {
    PERSISTENCE_TRY(bytes, base::read_bytes(item));
    out.push_back(std::move(bytes));
  }
  return out;
}

std::expected<uint8_t, base::RecordError> read_u8_field(const msgpack::object& value) {
  PERSISTENCE_TRY(number, base::read_uint_at_most(value, 0xFF, "u8"));
  // The bound checked above makes this cast lossless.
  return static_cast<uint8_t>(number);
}

std::expected<uint32_t, base::RecordError> read_u32_field(const msgpack::object& value) {
  PERSISTENCE_TRY(number, base::read_uint_at_most(value, 0xFFFF'FFFF, "u32"));
  return static_cast<uint32_t>(number);
}

void write_optional_byte_string(base::RecordWriter& out, const std::optional<base::ByteVec>& value) {
  if (value) {
    out.bytes(*value);
  } else {
    out.nil();
  }
}

void write_optional_text(base::RecordWriter& out, const std::optional<std::string>& value) {
  if (value) {
    out.text(*value);
  } else {
    out.nil();
  }
}

std::span<const RandomBlob> persisted_blobs(const std::vector<RandomBlob>& blobs) {
  // With 40 blobs the first 8 are skipped and 32 remain. The size is compared first because the
  // unsigned subtraction would wrap for a shorter list.
  const size_t skip = blobs.size() > kMaxPersistedRandomBlobs ? blobs.size() - kMaxPersistedRandomBlobs : 0;
  // The span points into the caller's vector, so it is valid only while that vector lives and is
  // not reallocated.
  return std::span(blobs).subspan(skip);
}

std::vector<base::ByteVec> persisted_blob_bytes(const std::vector<RandomBlob>& blobs) {
  std::vector<base::ByteVec> out;
  for (const RandomBlob& blob : persisted_blobs(blobs)) out.push_back(to_byte_vec(blob));
  return out;
}

std::expected<void, PersistenceError> write_encoded_file(const std::filesystem::path& path,
                                                         const std::expected<base::ByteVec, PersistenceError>& bytes) {
  // A failed encoding returns before the path is touched, so the existing file stays as it was.
  if (!bytes) return std::unexpected(bytes.error());
  return write_routing_file(path, *bytes);
}

base::ByteVec interface_name_hash(const std::string& name) {
  return to_byte_vec(crypto::full_hash(base::as_span(name)));
}

}  // namespace rns::transport
