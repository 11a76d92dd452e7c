#pragma once
// What a propagation store needs of a packed LXMF message: whether the bytes decode as one,
// its destination hash and its message id. The full record lives with the message code.

#include <optional>

#include "base/bytes.hpp"

namespace lxmf {

struct PackedMessageHead {
  base::Hash16 destination_hash{};
  base::Hash32 message_id{};
};

// The head of `packed` when it decodes as a packed message (a 96-byte head and a payload array
// of at least four elements with a numeric time); nothing otherwise.
std::optional<PackedMessageHead> read_packed_message_head(base::ByteSpan packed);

}  // namespace lxmf
