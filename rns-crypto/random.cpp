#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "rns-crypto/crypto.hpp"
#include "rns-crypto/openssl_util.hpp"

namespace rns::crypto {

void random_fill(std::span<uint8_t> out) {
  // RAND_bytes takes an int count; larger requests are drawn in pieces.
  while (!out.empty()) {
    size_t chunk = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      detail::fatal("secure random source");
    }
    out = out.subspan(chunk);
  }
}

ByteVec random_bytes(size_t n) {
  ByteVec out(n);
  random_fill(out);
  return out;
}

}  // namespace rns::crypto
