/*
 * Fills buffers from libcrypto's RAND_bytes, in pieces when a request exceeds INT_MAX. random_fill
 * and random_bytes stop the process when the source fails, while try_random_fill returns the error
 * text.
 */
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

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

std::expected<void, std::string> try_random_fill(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t chunk = std::min<size_t>(out.size(), INT_MAX);
    // Clears older errors of this thread first, so the code read after a failure comes from this
    // call.
    ERR_clear_error();
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      char text[256] = {};
      const unsigned long code = ERR_get_error();
      if (code != 0) {
        ERR_error_string_n(code, text, sizeof(text));
      } else {
        std::snprintf(text, sizeof(text), "secure random source unavailable");
      }
      // Pieces drawn earlier stay written, so `out` may be partly filled on failure.
      return std::unexpected(std::string(text));
    }
    out = out.subspan(chunk);
  }
  return {};
}

ByteVec random_bytes(size_t n) {
  ByteVec out(n);
  random_fill(out);
  return out;
}

}  // namespace rns::crypto
