/*
 * Turns the module's error values into fixed text and ends the process when libcrypto fails at
 * something the callers have no way to handle. The text depends only on the kind, plus the length
 * for a wrong key length, so equal errors read alike.
 */
#include <fmt/format.h>
#include <openssl/err.h>

#include <cstdlib>

#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-crypto/openssl_util.hpp"

namespace rns::crypto {

std::string CryptoError::message() const {
  switch (kind) {
    case Kind::InvalidKeyLength:
      return fmt::format("invalid key length: expected 32 or 64, got {}", length);
    case Kind::TokenTooShort:
      return "token too short for decryption";
    case Kind::AuthenticationFailed:
      return "authentication failed";
    case Kind::DecryptionFailed:
      return "decryption failed";
    case Kind::EncryptionFailed:
      return "encryption failed";
  }
  // Reached only when kind holds a value outside its enumerators, since each case above returns.
  return "unknown crypto error";
}

std::string KeyError::message() const {
  switch (kind) {
    case Kind::VerificationFailed:
      return "signature verification failed";
    case Kind::InvalidPublicKey:
      return "invalid public key bytes";
    case Kind::InvalidSignature:
      return "invalid signature bytes";
  }
  return "unknown key error";
}

std::string KeyError::debug_name() const {
  switch (kind) {
    case Kind::VerificationFailed:
      return "VerificationFailed";
    case Kind::InvalidPublicKey:
      return "InvalidPublicKey";
    case Kind::InvalidSignature:
      return "InvalidSignature";
  }
  return "Unknown";
}

namespace detail {

void fatal(std::string_view what) {
  char reason[256] = "none";
  // Peeking leaves the error in the thread's queue. A zero code means the queue is empty, and the
  // log line then says "none".
  if (unsigned long code = ERR_peek_last_error(); code != 0) {
    ERR_error_string_n(code, reason, sizeof(reason));
  }
  BASE_LOG(error, "rns_crypto", "fatal cryptographic library failure", {"operation", what},
           {"openssl_error", std::string_view(reason)});
  std::abort();
}

}  // namespace detail
}  // namespace rns::crypto
