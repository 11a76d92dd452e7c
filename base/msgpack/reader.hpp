#pragma once
// Reading MessagePack that arrives from elsewhere (files, peers, clients), never trusting a
// declared length: msgpack-cxx's unpacker sizes an array or map from its header alone, so
// the shape of a value is checked before anything is built for it.
//
// MsgpackReader steps through items one at a time for formats with their own value types and
// error texts (the RPC dialect, remote management); DecodedValue checks the shape of a whole
// value and then builds msgpack-cxx objects for it (records, LXMF, link data). Both ignore
// bytes after the value and take their depth limit from the caller.

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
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

// The head of one MessagePack item, and the bytes of a str, bin or ext.
struct MsgpackItem {
  enum class Kind : uint8_t { Nil, Boolean, Unsigned, Negative, Float32, Float64, Text, Binary, Array, Map, Ext };
  Kind kind = Kind::Nil;
  uint8_t marker = 0;  // the first byte
  bool boolean = false;
  uint64_t u64 = 0;  // Unsigned: the value, from any integer form holding a non-negative value
  int64_t i64 = 0;   // Negative: the value
  float f32 = 0;     // Float32
  double f64 = 0;    // Float32 (widened) and Float64
  uint64_t count = 0;  // Array: items; Map: pairs (the items follow the head)
  int8_t ext_type = 0;
  ByteSpan body;  // Text, Binary and Ext: the data
};

enum class MsgpackReadFailure : uint8_t {
  TooShort,        // the data ends inside the item
  ReservedMarker,  // 0xC1
};

// Reads item heads in order from a position in `data`; every length is checked against the
// bytes left, and nothing is allocated.
class MsgpackReader {
 public:
  explicit MsgpackReader(ByteSpan data, size_t position = 0) : data_(data), pos_(position) {}

  // The next item's first byte, without reading it.
  std::optional<uint8_t> peek() const;
  // The next item's head (with the bytes of a str, bin or ext); an array's or map's items
  // are the items that follow.
  std::expected<MsgpackItem, MsgpackReadFailure> next();
  // The whole next item, containers with everything inside them (at any depth), as bytes.
  std::expected<ByteSpan, MsgpackReadFailure> skip();

  size_t position() const { return pos_; }
  size_t remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }

 private:
  std::optional<ByteSpan> take(size_t n);
  std::optional<uint64_t> be(size_t width);

  ByteSpan data_;
  size_t pos_;
};

// Deepest nesting of arrays and maps DecodedValue accepts unless told otherwise.
inline constexpr size_t kMaxRecordDepth = 1024;
// Items a value may hold unless told otherwise: as many as its bytes can (each takes one at least).
inline constexpr uint64_t kNoItemBudget = UINT64_MAX;

// The length of the first value of `data` once its shape is checked: arrays and maps at
// most `max_depth` deep, none claiming more items than the data could hold, and at most
// `max_items` items in all (the value itself, every element, every map key and value). The
// errors are DecodedValue's.
std::expected<size_t, RecordError> msgpack_value_length(ByteSpan data, size_t max_depth = kMaxRecordDepth,
                                                        uint64_t max_items = kNoItemBudget);

// A decoded MessagePack value. Objects handed out point into it and live as long as it.
class DecodedValue {
 public:
  // Decodes the first complete value of `data`, at most `max_depth` arrays and maps deep and
  // of at most `max_items` items; trailing bytes are ignored. Each item becomes an object of
  // 24 bytes, so the budget bounds the memory a decode takes, whatever the bytes claim.
  static std::expected<DecodedValue, RecordError> parse(ByteSpan data, size_t max_depth = kMaxRecordDepth,
                                                        uint64_t max_items = kNoItemBudget);

  const msgpack::object& root() const { return handle_.get(); }
  // The bytes the value took at the front of the data.
  size_t length() const { return length_; }

 private:
  DecodedValue(msgpack::object_handle handle, size_t length) : handle_(std::move(handle)), length_(length) {}
  msgpack::object_handle handle_;
  size_t length_;
};

// The encoded bytes of the first `count` elements of the array that `data` starts with;
// nothing when `data` does not start with a value DecodedValue reads, or that value is not
// an array of at least `count` elements.
std::optional<std::vector<ByteSpan>> msgpack_array_items(ByteSpan data, size_t count);
// Any MessagePack number (integer, float32, float64) at the front of `data`, as a double.
std::optional<double> msgpack_number(ByteSpan data);
// True when `value` or anything inside it is an extension.
bool msgpack_object_has_ext(const msgpack::object& value);

// The bytes of a str or bin object (msgpack-cxx lays both out alike); for other types the
// result is meaningless, so check the type first.
inline ByteSpan string_or_binary_bytes(const msgpack::object& o) {
  return o.type == msgpack::type::STR
             ? ByteSpan(reinterpret_cast<const uint8_t*>(o.via.str.ptr), o.via.str.size)
             : ByteSpan(reinterpret_cast<const uint8_t*>(o.via.bin.ptr), o.via.bin.size);
}

}  // namespace base
