#pragma once
// Persisted records in MessagePack.
//
// Written form (base::RecordWriter): a record is an array of its fields in index order,
// without names; byte strings are arrays with one unsigned integer per byte; every f64 is a
// float64 (0xCB).
// Read form: a record is an array of exactly its field count, or a map keyed by field
// names or indices (unknown keys skipped, each field exactly once); byte strings may also
// be bin; an f64 field takes any number. Values are decoded by base::DecodedValue: nested
// deeper than 1024 levels they are refused, and bytes after the top-level value are ignored.

#include <msgpack.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/msgpack/reader.hpp"

namespace base {

// Describes how a record is named in error texts and which fields it has, in index order.
struct RecordSpec {
  std::string_view name;  // e.g. "IdentityPersisted"
  std::span<const std::string_view> fields;
};

// The fields of the record `value`, one object per field of `spec`, in index order.
std::expected<std::vector<msgpack::object>, RecordError> read_record(const msgpack::object& value,
                                                                     const RecordSpec& spec);

// How a field of a tolerant record may be left out.
enum class FieldPresence : uint8_t {
  Required,     // in arrays and in maps
  MapOptional,  // may be missing from a map; in an array it must stand (nil for none)
  Defaulted,    // may be left off the end of an array or out of a map
};

struct RecordField {
  std::string_view name;
  FieldPresence presence = FieldPresence::Required;
};

// A record whose later fields may be left out (see FieldPresence).
struct RecordLayout {
  std::string_view name;  // e.g. "PersistedPathEntry"
  std::span<const RecordField> fields;
};

// The fields of the record `value` by layout, nothing for a field left out. A record is an
// array (too short: "invalid length {position of the first missing field}, expected struct
// {name} with {n} elements"; too long: "array had incorrect length, expected {n}"), a bin
// read as an array of its bytes, or a map keyed by field names (str or bin) or positions;
// other keys are skipped, other key types refused.
std::expected<std::vector<std::optional<msgpack::object>>, RecordError> read_record_fields(
    const msgpack::object& value, const RecordLayout& layout);

// The elements of a list: an array, or a bin read as an array of its bytes (integers).
class ObjectList {
 public:
  std::span<const msgpack::object> items() const { return items_; }
  static std::expected<ObjectList, RecordError> read(const msgpack::object& value);

 private:
  std::span<const msgpack::object> items_;
  std::vector<msgpack::object> storage_;  // the integers of a bin
};

// An unsigned integer no larger than `max` (e.g. 255 for a u8).
std::expected<uint64_t, RecordError> read_uint_at_most(const msgpack::object& value, uint64_t max,
                                                       std::string_view type_name);
// A str, or a bin, holding valid UTF-8.
std::expected<std::string, RecordError> read_text_or_bin(const msgpack::object& value);
// true or false; nothing else.
std::expected<bool, RecordError> read_flag(const msgpack::object& value);
// "invalid type: {value found}, expected {expected}".
RecordError invalid_type_error(const msgpack::object& value, std::string_view expected);
// "invalid value: {value found}, expected {expected}".
RecordError invalid_value_error(const msgpack::object& value, std::string_view expected);

// A byte string given as bin or as an array of integers 0-255.
std::expected<ByteVec, RecordError> read_bytes(const msgpack::object& value);
// Any MessagePack number as f64.
std::expected<double, RecordError> read_f64(const msgpack::object& value);
// A non-negative integer.
std::expected<uint64_t, RecordError> read_u64(const msgpack::object& value);
// A MessagePack string holding valid UTF-8.
std::expected<std::string, RecordError> read_text(const msgpack::object& value);
// The elements of an array.
std::expected<std::span<const msgpack::object>, RecordError> read_array(const msgpack::object& value);

// A byte string of exactly N bytes.
template <size_t N>
std::expected<std::array<uint8_t, N>, RecordError> read_fixed_bytes(const msgpack::object& value);

// The first N bytes of a byte string: a bin of at least N bytes (the rest ignored), or an
// array of exactly N integers 0-255.
template <size_t N>
std::expected<std::array<uint8_t, N>, RecordError> read_leading_bytes(const msgpack::object& value);

// Nil as nothing, anything else through `read` (e.g. read_optional(v, read_bytes)).
template <typename Read>
auto read_optional(const msgpack::object& value, Read read)
    -> std::expected<std::optional<typename decltype(read(value))::value_type>, RecordError> {
  if (value.type == msgpack::type::NIL) return std::nullopt;
  auto inner = read(value);
  if (!inner) return std::unexpected(inner.error());
  return std::optional(std::move(*inner));
}

// Shared by read_fixed_bytes: the error for a byte string of the wrong length.
RecordError fixed_bytes_length_error(size_t found, size_t expected);

template <size_t N>
std::expected<std::array<uint8_t, N>, RecordError> read_fixed_bytes(const msgpack::object& value) {
  auto bytes = read_bytes(value);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != N) return std::unexpected(fixed_bytes_length_error(bytes->size(), N));
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), bytes->data(), N);
  secure_zero(*bytes);  // fixed arrays are usually keys
  return out;
}

template <size_t N>
std::expected<std::array<uint8_t, N>, RecordError> read_leading_bytes(const msgpack::object& value) {
  if (value.type != msgpack::type::BIN || value.via.bin.size == N) return read_fixed_bytes<N>(value);
  if (value.via.bin.size < N) return std::unexpected(fixed_bytes_length_error(value.via.bin.size, N));
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), value.via.bin.ptr, N);
  return out;
}

}  // namespace base
