#pragma once
// Pieces shared by the own routing files' readers and writers: optional byte strings and
// texts, lists of byte strings and the blobs a path keeps on disk.

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/msgpack/reader.hpp"
#include "base/msgpack/record.hpp"
#include "base/msgpack/writer.hpp"
#include "rns-transport/actor/persistence/error.hpp"
#include "rns-transport/actor/state.hpp"

// Binds `var` to the value of `expr`, returning its error from the enclosing function.
#define PERSISTENCE_TRY(var, expr)                      \
  auto var##_result = (expr);                           \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

namespace rns::transport {

// How many of a path's random blobs (the newest) the files keep.
inline constexpr size_t kMaxPersistedRandomBlobs = 32;

using FieldObject = std::optional<msgpack::object>;

// A byte string, nil or left out as nothing.
std::expected<std::optional<base::ByteVec>, base::RecordError> read_optional_byte_string(const FieldObject& field);
// A text (str or bin), nil or left out as nothing.
std::expected<std::optional<std::string>, base::RecordError> read_optional_text_field(const FieldObject& field);
// A list of byte strings; left out as an empty list.
std::expected<std::vector<base::ByteVec>, base::RecordError> read_byte_string_list(const FieldObject& field);
// An unsigned 8-bit integer.
std::expected<uint8_t, base::RecordError> read_u8_field(const msgpack::object& value);
// An unsigned 32-bit integer.
std::expected<uint32_t, base::RecordError> read_u32_field(const msgpack::object& value);

void write_optional_byte_string(base::RecordWriter& out, const std::optional<base::ByteVec>& value);
void write_optional_text(base::RecordWriter& out, const std::optional<std::string>& value);

// The blobs a path keeps on disk: the last 32 of `blobs`, in order.
std::span<const RandomBlob> persisted_blobs(const std::vector<RandomBlob>& blobs);
// The same, as byte strings.
std::vector<base::ByteVec> persisted_blob_bytes(const std::vector<RandomBlob>& blobs);

// A fixed-size value as an owned byte string.
template <size_t N>
base::ByteVec to_byte_vec(const std::array<uint8_t, N>& value) {
  return base::ByteVec(value.begin(), value.end());
}
template <size_t N>
std::optional<base::ByteVec> to_byte_vec(const std::optional<std::array<uint8_t, N>>& value) {
  if (!value) return std::nullopt;
  return to_byte_vec(*value);
}

// The records of a list, each read by `read` (object -> expected<record, RecordError>).
template <typename Read>
auto read_record_list(const msgpack::object& value, Read read)
    -> std::expected<std::vector<typename decltype(read(value))::value_type>, base::RecordError> {
  PERSISTENCE_TRY(list, base::ObjectList::read(value));
  std::vector<typename decltype(read(value))::value_type> out;
  out.reserve(list.items().size());
  for (const msgpack::object& item : list.items()) {
    PERSISTENCE_TRY(record, read(item));
    out.push_back(std::move(record));
  }
  return out;
}

// A table record [entries, version] whose entries are read by `read_entry`.
template <typename Table, typename ReadEntry>
std::expected<Table, base::RecordError> decode_versioned_table(base::ByteSpan data, const base::RecordLayout& layout,
                                                               ReadEntry read_entry) {
  PERSISTENCE_TRY(decoded, base::DecodedValue::parse(data));
  PERSISTENCE_TRY(fields, base::read_record_fields(decoded.root(), layout));
  PERSISTENCE_TRY(entries, read_record_list(*fields[0], read_entry));
  PERSISTENCE_TRY(version, read_u32_field(*fields[1]));
  return Table{std::move(entries), version};
}

// Reads the table file at `path`: nothing when absent, else the table when it decodes and
// its version is among `accepted`.
template <typename Table>
std::expected<std::optional<Table>, PersistenceError> read_versioned_table_file(
    const std::filesystem::path& path, std::expected<Table, base::RecordError> (*decode)(base::ByteSpan),
    std::initializer_list<uint32_t> accepted, uint32_t current) {
  PERSISTENCE_TRY(data, read_routing_file(path));
  if (!data) return std::nullopt;
  PERSISTENCE_TRY(table, check_table_version(decode(*data), accepted, current));
  return std::optional(std::move(table));
}

// Replaces the file at `path` with the encoded bytes, or passes the encoder's failure on.
std::expected<void, PersistenceError> write_encoded_file(const std::filesystem::path& path,
                                                         const std::expected<base::ByteVec, PersistenceError>& bytes);

// The bytes as an array when there are exactly N of them.
template <size_t N>
std::optional<std::array<uint8_t, N>> exact_byte_array(base::ByteSpan bytes) {
  if (bytes.size() != N) return std::nullopt;
  return base::to_array<N>(bytes);
}

// The interface name's SHA-256, which lets a loaded record find its interface.
base::ByteVec interface_name_hash(const std::string& name);

}  // namespace rns::transport
