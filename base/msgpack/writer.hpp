#pragma once
// The MessagePack writer of every format (records, the RPC dialects, LXMF, link data): the
// shortest form for integers and lengths (msgpack-cxx's packer), but a float64 stays a
// float64 (0xCB) and a float32 a float32 (0xCA): the packer's pack_double writes a whole
// number as an integer, which would change stored records and message ids.

#include <msgpack.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"

namespace base {

// A value MessagePack has no form for. The writer keeps the first one and writes nothing
// for it (nor for the body of a too long string), so the output is then unusable.
enum class MsgpackWriteFailure : uint8_t {
  UnsignedTooLarge,  // an integer of 2^64 or more
  SignedTooSmall,    // an integer below -2^63
  BinTooLong,        // 2^32 bytes or more
  TextTooLong,
  ArrayTooLong,  // 2^32 items or more
  MapTooLong,
};

// The forms that RecordWriter writes and RecordSize counts, each written once for any stream
// with write(const char*, size_t).
namespace record_form {

template <typename Stream>
void array(Stream& out, size_t count) {
  msgpack::packer<Stream>(out).pack_array(static_cast<uint32_t>(count));
}

template <typename Stream>
void text(Stream& out, std::string_view value) {
  msgpack::packer<Stream>(out).pack_str(static_cast<uint32_t>(value.size()));
  out.write(value.data(), value.size());
}

// Bit for bit, big-endian, whatever the value: -0.0, whole numbers and NaNs included.
template <typename Stream>
void f64(Stream& out, double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  char encoded[9] = {static_cast<char>(0xCB)};
  for (int i = 0; i < 8; ++i) encoded[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
  out.write(encoded, sizeof(encoded));
}

template <typename Stream>
void u64(Stream& out, uint64_t value) {
  msgpack::packer<Stream>(out).pack_uint64(value);
}

template <typename Stream>
void nil(Stream& out) {
  const char encoded = static_cast<char>(0xC0);
  out.write(&encoded, 1);
}

template <typename Stream>
void boolean(Stream& out, bool value) {
  const char encoded = static_cast<char>(value ? 0xC3 : 0xC2);
  out.write(&encoded, 1);
}

// The elements of a byte string in the record form (after its array header): one byte each,
// two for a byte of 128 or more.
size_t bytes_elements_size(ByteSpan value);

}  // namespace record_form

// Builds MessagePack. Records use arrays of their fields in index order and `bytes` for
// byte strings (see base/msgpack/record.hpp); other formats use `bin`.
class RecordWriter {
 public:
  RecordWriter() = default;
  // Appends after `start` (moved in; take() gives it back with what was written).
  explicit RecordWriter(ByteVec start) : out_(std::move(start)) {}

  // Starts an array (a record or a list) of `count` elements.
  RecordWriter& array(size_t count);
  // Starts a map of `count` pairs; keys and values follow in turn.
  RecordWriter& map(size_t count);
  // A byte string as an array of unsigned integers, one per byte (the record form).
  RecordWriter& bytes(ByteSpan value);
  // A byte string as a MessagePack bin.
  RecordWriter& bin(ByteSpan value);
  RecordWriter& text(std::string_view value);
  RecordWriter& f64(double value);
  RecordWriter& f32(float value);
  RecordWriter& u64(uint64_t value);
  // Any integer from -2^63 to 2^64-1 in its shortest form, non-negative ones unsigned;
  // others fail (UnsignedTooLarge or SignedTooSmall).
  RecordWriter& integer(__int128 value);
  RecordWriter& nil();
  RecordWriter& boolean(bool value);
  RecordWriter& ext(int8_t type, ByteSpan data);
  // `value` in the generic form: shortest integers and lengths, float32 and float64 as
  // themselves, extensions as they are. Its depth is bounded by the reader that made it.
  RecordWriter& object(const msgpack::object& value);
  // Bytes that already are MessagePack, as they are.
  RecordWriter& raw(ByteSpan encoded);

  // Room for `size` bytes in all. Room of a megabyte or more is made resident at once: one
  // call costs far less than taking a page fault for each page as the writing reaches it.
  void reserve(size_t size);
  const ByteVec& data() const { return out_; }
  ByteVec take() { return std::move(out_); }
  // The first value that could not be written.
  const std::optional<MsgpackWriteFailure>& failure() const { return failure_; }

 private:
  // Lets msgpack's packer append to out_.
  struct Stream {
    ByteVec& out;
    void write(const char* data, size_t size) { out.insert(out.end(), data, data + size); }
  };
  bool length_fits(size_t length, MsgpackWriteFailure failure);

  ByteVec out_;
  std::optional<MsgpackWriteFailure> failure_;
};

// The number of bytes RecordWriter writes for the same calls (for the values it can write):
// a large value can be measured first and then written into room of exactly its size.
class RecordSize {
 public:
  RecordSize& array(size_t count) {
    record_form::array(counter_, count);
    return *this;
  }
  RecordSize& bytes(ByteSpan value) {
    array(value.size());
    counter_.size += record_form::bytes_elements_size(value);
    return *this;
  }
  RecordSize& text(std::string_view value) {
    record_form::text(counter_, value);
    return *this;
  }
  RecordSize& f64(double value) {
    record_form::f64(counter_, value);
    return *this;
  }
  RecordSize& u64(uint64_t value) {
    record_form::u64(counter_, value);
    return *this;
  }
  RecordSize& nil() {
    record_form::nil(counter_);
    return *this;
  }
  RecordSize& boolean(bool value) {
    record_form::boolean(counter_, value);
    return *this;
  }

  size_t size() const { return counter_.size; }

 private:
  struct Counter {
    size_t size = 0;
    void write(const char*, size_t length) { size += length; }
  };
  Counter counter_;
};

}  // namespace base
