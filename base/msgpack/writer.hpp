#pragma once
// The MessagePack writer of every format (records, the RPC dialects, LXMF, link data): the
// shortest form for integers and lengths (msgpack-cxx's packer), but a float64 stays a
// float64 (0xCB) and a float32 a float32 (0xCA): the packer's pack_double writes a whole
// number as an integer, which would change stored records and message ids.

#include <msgpack.hpp>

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
    size_ += count < 16 ? 1 : count < 65536 ? 3 : 5;
    return *this;
  }
  RecordSize& bytes(ByteSpan value);
  RecordSize& text(std::string_view value) {
    const size_t length = value.size();
    size_ += (length < 32 ? 1 : length < 256 ? 2 : length < 65536 ? 3 : 5) + length;
    return *this;
  }
  RecordSize& f64(double) {
    size_ += 9;
    return *this;
  }
  RecordSize& u64(uint64_t value) {
    size_ += value < 128 ? 1 : value < 256 ? 2 : value < 65536 ? 3 : value <= 0xFFFF'FFFF ? 5 : 9;
    return *this;
  }
  RecordSize& nil() {
    size_ += 1;
    return *this;
  }
  RecordSize& boolean(bool) {
    size_ += 1;
    return *this;
  }

  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

}  // namespace base
