/*
 * Appends MessagePack values to one growing byte vector, out_, either through msgpack's packer
 * over a small stream adapter or by writing the encoded bytes directly. An integer or length that
 * does not fit is noted in failure_ and skipped, while later calls go on writing, so failure() has
 * to be checked before the output is used. Array and map calls write a header and nothing more;
 * the caller supplies the elements through the calls that follow.
 */
#include "base/msgpack/writer.hpp"

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <limits>

#include "base/memory/pages.hpp"

namespace base {

// Length headers hold at most 32 bits, so 4294967295 passes and 4294967296 fails. A failure noted
// earlier is not replaced.
bool RecordWriter::length_fits(size_t length, MsgpackWriteFailure failure) {
  if (length <= std::numeric_limits<uint32_t>::max()) return true;
  if (!failure_) failure_ = failure;
  return false;
}

void RecordWriter::reserve(size_t size) {
  out_.reserve(size);
  constexpr size_t kPrefaultFrom = size_t{1} << 20;
  // Counts the free room after the bytes already written, not the whole capacity.
  if (out_.capacity() - out_.size() < kPrefaultFrom) return;
  const uintptr_t page = page_bytes();
  const auto free_from = reinterpret_cast<uintptr_t>(out_.data() + out_.size());
  const auto free_to = reinterpret_cast<uintptr_t>(out_.data() + out_.capacity());
  // Rounds the start up and the end down, which the masks can do because a page size is a power of
  // two: with 4096-byte pages, room from 0x1010 to 0x5800 becomes 0x2000 to 0x5000.
  const uintptr_t first = (free_from + page - 1) & ~(page - 1);
  const uintptr_t last = free_to & ~(page - 1);
  // Only whole pages inside the vector's own room; on a kernel without it, pages come as used.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

RecordWriter& RecordWriter::array(size_t count) {
  // Has to come first: record_form::array narrows the count to 32 bits, so 2^32 would become the
  // header of an empty array.
  if (!length_fits(count, MsgpackWriteFailure::ArrayTooLong)) return *this;
  Stream stream{out_};
  record_form::array(stream, count);
  return *this;
}

RecordWriter& RecordWriter::map(size_t count) {
  if (!length_fits(count, MsgpackWriteFailure::MapTooLong)) return *this;
  Stream stream{out_};
  msgpack::packer<Stream>(stream).pack_map(static_cast<uint32_t>(count));
  return *this;
}

size_t record_form::bytes_elements_size(ByteSpan value) {
  size_t high = 0;
  // The shift gives 1 for a byte of 128 or more and 0 otherwise, so 00 7F 80 FF takes 4 + 2 = 6
  // bytes.
  for (uint8_t b : value) high += b >> 7;
  return value.size() + high;
}

// Each byte as the packer's pack_uint8 writes it (a fixint below 128, else 0xCC and the byte),
// written without a branch per byte: the bytes of hashes and keys are random, and going
// through the packer byte by byte, or branching on each, made saving large tables slow.
RecordWriter& RecordWriter::bytes(ByteSpan value) {
  array(value.size());
  // array() returns the writer whether or not it wrote a header, so the length is tested again;
  // otherwise elements would follow without one.
  if (value.size() > std::numeric_limits<uint32_t>::max()) return *this;
  const size_t start = out_.size();
  out_.resize(start + record_form::bytes_elements_size(value));  // exactly, so reserved room suffices
  uint8_t* next = out_.data() + start;
  // For 7F the marker is overwritten in place; for 80 the pointer first moves past it, giving CC
  // 80. When the last byte is below 128 its marker lands in the last slot, still inside the
  // resized vector.
  for (uint8_t b : value) {
    *next = 0xCC;
    next += b >> 7;  // keeps the 0xCC only before a byte of 128 or more
    *next++ = b;
  }
  return *this;
}

RecordWriter& RecordWriter::bin(ByteSpan value) {
  if (!length_fits(value.size(), MsgpackWriteFailure::BinTooLong)) return *this;
  Stream stream{out_};
  msgpack::packer<Stream>(stream).pack_bin(static_cast<uint32_t>(value.size()));
  append(out_, value);
  return *this;
}

RecordWriter& RecordWriter::text(std::string_view value) {
  if (!length_fits(value.size(), MsgpackWriteFailure::TextTooLong)) return *this;
  Stream stream{out_};
  record_form::text(stream, value);
  return *this;
}

RecordWriter& RecordWriter::f64(double value) {
  Stream stream{out_};
  record_form::f64(stream, value);
  return *this;
}

RecordWriter& RecordWriter::f32(float value) {
  // Shifting the bit pattern puts the high byte first on any host: 1.0f is 0x3F800000 and becomes
  // CA 3F 80 00 00.
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint8_t encoded[5] = {0xCA, static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                              static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  out_.insert(out_.end(), encoded, encoded + sizeof(encoded));
  return *this;
}

RecordWriter& RecordWriter::u64(uint64_t value) {
  Stream stream{out_};
  record_form::u64(stream, value);
  return *this;
}

RecordWriter& RecordWriter::integer(__int128 value) {
  if (value >= 0) {
    // Compared in 128 bits, so 2^64 is caught before the cast below could wrap it to 0.
    if (value > std::numeric_limits<uint64_t>::max()) {
      if (!failure_) failure_ = MsgpackWriteFailure::UnsignedTooLarge;
      return *this;
    }
    return u64(static_cast<uint64_t>(value));
  }
  if (value < std::numeric_limits<int64_t>::min()) {
    if (!failure_) failure_ = MsgpackWriteFailure::SignedTooSmall;
    return *this;
  }
  Stream stream{out_};
  // Only values from -2^63 to -1 get here, so the cast loses nothing.
  msgpack::packer<Stream>(stream).pack_int64(static_cast<int64_t>(value));
  return *this;
}

RecordWriter& RecordWriter::nil() {
  Stream stream{out_};
  record_form::nil(stream);
  return *this;
}

RecordWriter& RecordWriter::boolean(bool value) {
  Stream stream{out_};
  record_form::boolean(stream, value);
  return *this;
}

RecordWriter& RecordWriter::ext(int8_t type, ByteSpan data) {
  if (!length_fits(data.size(), MsgpackWriteFailure::BinTooLong)) return *this;
  Stream stream{out_};
  msgpack::packer<Stream>(stream).pack_ext(data.size(), type);
  append(out_, data);
  return *this;
}

// Walks arrays and maps itself, one call per nesting level, so that floats inside them also reach
// f64 and f32. Handing a whole container to the packer would turn a nested 2.0 into an integer.
RecordWriter& RecordWriter::object(const msgpack::object& value) {
  switch (value.type) {
    case msgpack::type::FLOAT64:
      return f64(value.via.f64);
    case msgpack::type::FLOAT32:
      // msgpack keeps a decoded float32 widened to double, so narrowing restores the value.
      return f32(static_cast<float>(value.via.f64));
    case msgpack::type::ARRAY:
      array(value.via.array.size);
      for (const auto& item : std::span(value.via.array.ptr, value.via.array.size)) object(item);
      return *this;
    case msgpack::type::MAP:
      map(value.via.map.size);
      for (const auto& kv : std::span(value.via.map.ptr, value.via.map.size)) object(kv.key).object(kv.val);
      return *this;
    default: {
      Stream stream{out_};
      msgpack::packer<Stream>(stream).pack(value);  // nil, booleans, integers, str, bin, ext: already shortest
      return *this;
    }
  }
}

// Nothing is parsed or counted here: inside an open array or map, the caller must count the values
// in `encoded` among its elements.
RecordWriter& RecordWriter::raw(ByteSpan encoded) {
  append(out_, encoded);
  return *this;
}

}  // namespace base
