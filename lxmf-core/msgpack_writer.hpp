#pragma once
// MessagePack writing for LXMF payloads: shortest forms for integers and lengths, floats kept
// as floats (msgpack-cxx's own packer turns a whole float64 into an integer, which would
// change message ids).

#include <msgpack.hpp>

#include <cstddef>
#include <optional>

#include "base/bytes.hpp"

namespace lxmf {

// Lets msgpack's packer append to a ByteVec.
struct ByteVecWriteStream {
  base::ByteVec& out;
  void write(const char* data, size_t size) { out.insert(out.end(), data, data + size); }
};

// Appends `value` in the generic form: shortest integers and lengths, float32 and float64 as
// themselves, extensions as they are.
void write_msgpack_object(base::ByteVec& out, const msgpack::object& value);
// The encoding of `value` in the generic form.
base::ByteVec encode_msgpack_object(const msgpack::object& value);
// A new array of the first `count` elements of `array` (at least that many), in the generic form.
base::ByteVec encode_array_prefix(const msgpack::object_array& array, uint32_t count);
// Appends a float64 (0xCB and eight big-endian bytes).
void write_msgpack_f64(base::ByteVec& out, double value);
// Appends a bin of the shortest length form.
void write_msgpack_bin(base::ByteVec& out, base::ByteSpan bytes);
// True when `value` or anything inside it is an extension.
bool msgpack_object_has_ext(const msgpack::object& value);
// Length of the one value at the front of `data`, which has already decoded safely.
std::optional<size_t> msgpack_value_length(base::ByteSpan data);

}  // namespace lxmf
