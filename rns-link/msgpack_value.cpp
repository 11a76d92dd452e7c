/*
 * Wraps bytes as one encoded MessagePack item and unwraps them again; input that does not parse as
 * an item on the way back is returned unchanged.
 */
#include "rns-link/msgpack_value.hpp"

#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"

namespace rns::link {

MsgpackValue msgpack_value_from_bytes(base::ByteSpan bytes) {
  if (auto length = base::msgpack_value_length(bytes); length && *length == bytes.size()) {
    return MsgpackValue{base::ByteVec(bytes.begin(), bytes.end())};
  }
  base::ByteVec encoded;
  // Five is the longest binary header, a marker and a 32-bit length, so wrapping needs no second
  // allocation.
  encoded.reserve(bytes.size() + 5);
  return MsgpackValue{base::RecordWriter(std::move(encoded)).bin(bytes).take()};
}

base::ByteVec msgpack_value_to_bytes(base::ByteSpan encoded_item) {
  auto decoded = base::DecodedValue::parse(encoded_item);
  if (decoded) {
    const msgpack::object& o = decoded->root();
    if (o.type == msgpack::type::BIN || o.type == msgpack::type::STR) {
      const base::ByteSpan inner = base::string_or_binary_bytes(o);
      return base::ByteVec(inner.begin(), inner.end());
    }
  }
  return base::ByteVec(encoded_item.begin(), encoded_item.end());
}

}  // namespace rns::link
