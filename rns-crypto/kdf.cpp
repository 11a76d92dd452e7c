/*
 * Derives MACs and keys by handing each whole computation to libcrypto. The functions keep absent
 * and empty inputs apart, because libcrypto can read a null pointer as a missing value; empty
 * spans are therefore replaced by a pointer to a real byte with length 0. HMAC and HKDF stop the
 * process on a library failure, while a length or count the caller got wrong comes back as an
 * error.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "rns-crypto/crypto.hpp"
#include "rns-crypto/openssl_util.hpp"

namespace rns::crypto {
namespace {

// HKDF numbers its 32-byte blocks with one byte starting at 1, so 255 blocks, or 8160 bytes, is
// the limit.
constexpr size_t kHkdfMaxLength = 255 * 32;

}  // namespace

Hash32 hmac_sha256(ByteSpan key, ByteSpan message) {
  // libcrypto reads a null key as "no key given"; an empty key must still mean the
  // all-zero block, so point at a real (unused) byte.
  static const uint8_t kNoKey = 0;
  const uint8_t* key_data = key.empty() ? &kNoKey : key.data();
  const uint8_t* msg_data = message.empty() ? &kNoKey : message.data();
  Hash32 out;
  unsigned int len = 0;
  // The written length must also fill the array, or the caller would get bytes that were never
  // set.
  if (HMAC(detail::sha256_md(), key_data, static_cast<int>(key.size()), msg_data, message.size(), out.data(),
           &len) == nullptr ||
      len != out.size()) {
    detail::fatal("HMAC-SHA256");
  }
  return out;
}

// Handles empty input as hmac_sha256 does; the MAC fills all 16 bytes.
Hash16 hmac_md5(ByteSpan key, ByteSpan message) {
  static const uint8_t kNoKey = 0;
  const uint8_t* key_data = key.empty() ? &kNoKey : key.data();
  const uint8_t* msg_data = message.empty() ? &kNoKey : message.data();
  Hash16 out;
  unsigned int len = 0;
  if (HMAC(EVP_md5(), key_data, static_cast<int>(key.size()), msg_data, message.size(), out.data(), &len) ==
          nullptr ||
      len != out.size()) {
    detail::fatal("HMAC-MD5");
  }
  return out;
}

std::expected<ByteVec, CryptoError> hkdf(size_t length, ByteSpan ikm, std::optional<ByteSpan> salt,
                                         std::optional<ByteSpan> context) {
  if (length > kHkdfMaxLength) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidKeyLength, length});
  }
  // Answered here, so libcrypto is never asked for an empty output.
  if (length == 0) return ByteVec{};

  static const uint8_t kZeroSalt[32] = {};
  static const uint8_t kEmpty = 0;
  // A present but empty salt is passed on with length 0. It gives the same keys as the zero salt,
  // since HMAC pads both to the same block.
  ByteSpan salt_bytes = salt ? *salt : ByteSpan(kZeroSalt, sizeof(kZeroSalt));
  ByteSpan info = context.value_or(ByteSpan());
  auto octets = [](const char* name, ByteSpan s) {
    // A null pointer would read as "parameter absent"; empty values are legitimate.
    void* data = const_cast<uint8_t*>(s.empty() ? &kEmpty : s.data());
    return OSSL_PARAM_construct_octet_string(name, data, s.size());
  };

  // Fetched once, by whichever thread comes first, and kept for the life of the process.
  static EVP_KDF* kdf = [] {
    EVP_KDF* fetched = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (fetched == nullptr) detail::fatal("fetch HKDF");
    return fetched;
  }();
  // Each call has its own context for the key and salt, so concurrent calls share only the fetched
  // algorithm.
  detail::KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) detail::fatal("allocate HKDF context");

  // A writable array because the parameter constructor takes a plain char pointer; the length 0
  // passed with it makes libcrypto measure the string.
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_SALT, salt_bytes),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  ByteVec out(length);
  // The parameters hold pointers, not copies, so the inputs and digest_name must live until this
  // call returns.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) detail::fatal("HKDF derive");
  return out;
}

std::expected<ByteVec, std::string> pbkdf2_hmac_sha512(ByteSpan password, ByteSpan salt, uint32_t iterations,
                                                       size_t length) {
  // Rejected before anything is allocated or derived.
  if (iterations == 0 || length == 0) return std::unexpected(std::string("invalid PBKDF2 parameters"));
  static const uint8_t kEmpty = 0;
  ByteVec out(length);
  // One call to the library: the rounds never leave it.
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.empty() ? &kEmpty : password.data()),
                        static_cast<int>(password.size()), salt.empty() ? &kEmpty : salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha512(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    // Unlike in HKDF, a library failure here is returned to the caller as text.
    return std::unexpected(std::string("PBKDF2 derivation failed"));
  }
  return out;
}

}  // namespace rns::crypto
