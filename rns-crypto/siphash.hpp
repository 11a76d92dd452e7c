#pragma once
// SipHash through libcrypto's MAC, for keys of in-memory tables.

#include "base/bytes.hpp"

#include <cstdint>

namespace rns::crypto {

// SipHash-1-3 of `data` under the all-zero key, as a little-endian 64-bit value.
uint64_t siphash13_zero_key(base::ByteSpan data);

}  // namespace rns::crypto
