#pragma once
// Request and response data as MessagePack items: bytes that are one complete item travel as
// that item, anything else as a binary item; the receiver gets bytes back the same way.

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

}  // namespace rns::link
