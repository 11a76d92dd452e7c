/*
 * Turns decoded MessagePack values back into bytes, using the shortest integer and length forms
 * but keeping float32 and float64 as they are. write_msgpack_object walks a value recursively, and
 * the functions that return a new vector are built on it. Heads, elements and floats are all
 * appended to one output vector, so the order of the calls is the order on the wire. Two further
 * helpers search a value for extensions and measure the first value in a buffer.
 */
#include "lxmf-core/msgpack_writer.hpp"

#include <bit>
#include <cstdint>

#include "base/msgpack_record.hpp"

namespace lxmf {

void write_msgpack_f64(base::ByteVec& out, double value) {
  ByteVecWriteStream stream{out};
  base::pack_float64(stream, value);
}

void write_msgpack_bin(base::ByteVec& out, base::ByteSpan bytes) {
  ByteVecWriteStream stream{out};
  msgpack::packer<ByteVecWriteStream> packer(stream);
  packer.pack_bin(static_cast<uint32_t>(bytes.size()));
  packer.pack_bin_body(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

namespace {

// The shifts 24, 16, 8 and 0 write the highest byte first, so 1.5 (0x3FC00000) becomes CA 3F C0 00
// 00.
void msgpack_writer_f32(base::ByteVec& out, float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  out.push_back(0xCA);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bits >> (24 - 8 * i)));
}

}  // namespace

// Recursion depth is bounded by the readers' nesting limit.
void write_msgpack_object(base::ByteVec& out, const msgpack::object& value) {
  // The stream only refers to `out`, so the packer here and the ones in nested calls append to the
  // same vector. A container's head must be packed before its elements.
  ByteVecWriteStream stream{out};
  msgpack::packer<ByteVecWriteStream> packer(stream);
  switch (value.type) {
    case msgpack::type::FLOAT64:
      write_msgpack_f64(out, value.via.f64);
      return;
    case msgpack::type::FLOAT32:
      // The decoder stored the float32 widened to a double, so narrowing it gives the original
      // value back.
      msgpack_writer_f32(out, static_cast<float>(value.via.f64));
      return;
    case msgpack::type::ARRAY:
      packer.pack_array(value.via.array.size);
      for (uint32_t i = 0; i < value.via.array.size; ++i) write_msgpack_object(out, value.via.array.ptr[i]);
      return;
    case msgpack::type::MAP:
      packer.pack_map(value.via.map.size);
      for (uint32_t i = 0; i < value.via.map.size; ++i) {
        write_msgpack_object(out, value.via.map.ptr[i].key);
        write_msgpack_object(out, value.via.map.ptr[i].val);
      }
      return;
    default:
      packer.pack(value);  // nil, booleans, integers, str, bin, ext: already shortest
      return;
  }
}

base::ByteVec encode_msgpack_object(const msgpack::object& value) {
  base::ByteVec out;
  write_msgpack_object(out, value);
  return out;
}

base::ByteVec encode_array_prefix(const msgpack::object_array& array, uint32_t count) {
  base::ByteVec out;
  ByteVecWriteStream stream{out};
  msgpack::packer<ByteVecWriteStream> packer(stream);
  packer.pack_array(count);
  for (uint32_t i = 0; i < count; ++i) write_msgpack_object(out, array.ptr[i]);
  return out;
}

bool msgpack_object_has_ext(const msgpack::object& value) {
  switch (value.type) {
    case msgpack::type::EXT:
      return true;
    case msgpack::type::ARRAY:
      for (uint32_t i = 0; i < value.via.array.size; ++i) {
        if (msgpack_object_has_ext(value.via.array.ptr[i])) return true;
      }
      return false;
    case msgpack::type::MAP:
      for (uint32_t i = 0; i < value.via.map.size; ++i) {
        // A map key can itself be a container, so keys are searched as well as values.
        if (msgpack_object_has_ext(value.via.map.ptr[i].key) || msgpack_object_has_ext(value.via.map.ptr[i].val)) {
          return true;
        }
      }
      return false;
    default:
      return false;
  }
}

// The visitor walks the bytes without building objects, and `offset` ends just past the first
// value. For 01 02 the result is 1, which lets a caller notice trailing bytes, while truncated or
// empty input gives no length.
std::optional<size_t> msgpack_value_length(base::ByteSpan data) {
  try {
    msgpack::null_visitor visitor;
    size_t offset = 0;
    if (!msgpack::parse(reinterpret_cast<const char*>(data.data()), data.size(), offset, visitor)) return std::nullopt;
    return offset;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace lxmf
