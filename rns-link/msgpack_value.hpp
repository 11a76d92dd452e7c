#pragma once
// Request and response data as MessagePack items: bytes that are one complete item travel as
// that item, anything else as a binary item; the receiver gets bytes back the same way.

#include <cstddef>
#include <optional>
#include <vector>

#include "base/bytes.hpp"

namespace rns::link {

// One complete MessagePack item, as encoded bytes.
struct MsgpackValue {
  base::ByteVec encoded;
  friend bool operator==(const MsgpackValue&, const MsgpackValue&) = default;
};

// The item `bytes` encode when they are exactly one item (depth at most 1024), else a binary
// item holding them.
MsgpackValue msgpack_value_from_bytes(base::ByteSpan bytes);
// A binary or string item gives its bytes; any other item its encoding.
base::ByteVec msgpack_value_to_bytes(base::ByteSpan encoded_item);
// The encoded bytes of the first `count` elements of the array that `data` starts with;
// nothing when `data` is not such an array of at least `count` elements.
std::optional<std::vector<base::ByteSpan>> msgpack_array_items(base::ByteSpan data, size_t count);
// Any MessagePack number (integer, float32, float64) at the front of `data`, as a double.
std::optional<double> msgpack_number(base::ByteSpan data);
// Appends the MessagePack float64 of `value` (never shortened to an integer).
void append_msgpack_f64(base::ByteVec& out, double value);
// Appends the MessagePack binary item of `bytes`.
void append_msgpack_bin(base::ByteVec& out, base::ByteSpan bytes);

}  // namespace rns::link
