#pragma once
// Persisted records in MessagePack.
//
// Written form: a record is an array of its fields in index order, without names; byte
// strings are arrays with one unsigned integer per byte; every f64 is a float64 (0xCB).
// Read form: a record is an array of exactly its field count, or a map keyed by field
// names or indices (unknown keys skipped, each field exactly once); byte strings may also
// be bin; an f64 field takes any number. Values nested deeper than 1024 levels are
// refused and bytes after the top-level value are ignored.

#include <msgpack.hpp>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/io_error.hpp"

namespace base {

// A decoding failure with the decoder's text.
struct RecordError {
  std::string text;

  std::string message() const { return text; }
  // The I/O error of kind "other" that file readers report for it.
  IoError to_io_error() const { return IoError::other(text); }
  friend bool operator==(const RecordError&, const RecordError&) = default;
};

// Builds MessagePack in the written form of records.
class RecordWriter {
 public:
  // Starts an array (a record or a list) of `count` elements.
  RecordWriter& array(size_t count);
  // A byte string as an array of unsigned integers, one per byte.
  RecordWriter& bytes(ByteSpan value);
  RecordWriter& f64(double value);
  RecordWriter& u64(uint64_t value);
  RecordWriter& text(std::string_view value);
  RecordWriter& nil();
  RecordWriter& boolean(bool value);
  // A byte string as a MessagePack bin, for formats that want bin.
  RecordWriter& bin(ByteSpan value);
  // Starts a map of `count` pairs; keys and values follow in turn.
  RecordWriter& map(size_t count);

  const ByteVec& data() const { return out_; }
  ByteVec take() { return std::move(out_); }

 private:
  ByteVec out_;
};

// Writes `value` as a float64 (0xcb) to a msgpack stream: the packer's pack_double writes a
// whole number as an integer.
template <typename Stream>
void pack_float64(Stream& out, double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  std::array<char, 9> encoded{};
  encoded[0] = static_cast<char>(0xcb);
  for (size_t i = 0; i < 8; ++i) encoded[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
  out.write(encoded.data(), encoded.size());
}

// Deepest nesting of arrays and maps a reader accepts.
inline constexpr size_t kMaxRecordDepth = 1024;

// A decoded MessagePack value. Objects handed out point into it and live as long as it.
class DecodedValue {
 public:
  // Decodes the first complete value of `data`, at most `max_depth` arrays and maps deep;
  // trailing bytes are ignored.
  static std::expected<DecodedValue, RecordError> parse(ByteSpan data, size_t max_depth = kMaxRecordDepth);

  const msgpack::object& root() const { return handle_.get(); }

 private:
  explicit DecodedValue(msgpack::object_handle handle) : handle_(std::move(handle)) {}
  msgpack::object_handle handle_;
};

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

// The bytes of a str or bin object (msgpack-cxx lays both out alike); for other types the
// result is meaningless, so check the type first.
inline ByteSpan string_or_binary_bytes(const msgpack::object& o) {
  return o.type == msgpack::type::STR
             ? ByteSpan(reinterpret_cast<const uint8_t*>(o.via.str.ptr), o.via.str.size)
             : ByteSpan(reinterpret_cast<const uint8_t*>(o.via.bin.ptr), o.via.bin.size);
}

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
