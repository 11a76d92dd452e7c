#pragma once
// Hash rules, HMAC, HKDF, the encryption token, secure random bytes and the
// X25519/Ed25519 operations every Reticulum layer uses. All primitives come from
// OpenSSL's libcrypto; this module fixes how they are combined.

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"

struct evp_pkey_st;  // libcrypto's EVP_PKEY

namespace rns::crypto {

using base::ByteSpan;
using base::ByteVec;
using base::Hash16;
using base::Hash32;
using NameHash = std::array<uint8_t, 10>;
using Key32 = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

struct CryptoError {
  enum class Kind { InvalidKeyLength, TokenTooShort, AuthenticationFailed, DecryptionFailed, EncryptionFailed };
  Kind kind;
  size_t length = 0;  // InvalidKeyLength only

  std::string message() const;
  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

struct KeyError {
  enum class Kind { VerificationFailed, InvalidPublicKey, InvalidSignature };
  Kind kind;

  std::string message() const;
  std::string debug_name() const;
  friend bool operator==(const KeyError&, const KeyError&) = default;
};

// --- Hashes ---
Hash32 full_hash(ByteSpan data);
Hash16 truncated_hash(ByteSpan data);
// First 10 bytes of the SHA-256 of a destination's dotted name.
NameHash name_hash(std::string_view name);
// Streaming SHA-256 over several slices, allocating nothing.
Hash32 full_hash_parts(std::initializer_list<ByteSpan> parts);

Hash32 hmac_sha256(ByteSpan key, ByteSpan message);
// HMAC over MD5 (RFC 2104): only for peers that still speak a legacy handshake.
Hash16 hmac_md5(ByteSpan key, ByteSpan message);
// RFC 5869 with SHA-256. Fails with InvalidKeyLength(length) above 8160 bytes.
std::expected<ByteVec, CryptoError> hkdf(size_t length, ByteSpan ikm, std::optional<ByteSpan> salt,
                                         std::optional<ByteSpan> context);

// PBKDF2 with HMAC-SHA512 (RFC 8018), `length` bytes; fails only for a zero count or length.
std::expected<ByteVec, std::string> pbkdf2_hmac_sha512(ByteSpan password, ByteSpan salt, uint32_t iterations,
                                                       size_t length);

// --- Token: IV(16) | AES-CBC ciphertext | HMAC-SHA256(32) ---
std::expected<ByteVec, CryptoError> token_encrypt(ByteSpan plaintext, ByteSpan key);
std::expected<ByteVec, CryptoError> token_decrypt(ByteSpan token, ByteSpan key);

// Raw AES-CBC without padding (input a multiple of 16), for the token and known-answer tests.
// Key of 16 or 32 bytes; nothing on a wrong size.
std::optional<ByteVec> aes_cbc_encrypt(ByteSpan key, ByteSpan iv, ByteSpan data);
std::optional<ByteVec> aes_cbc_decrypt(ByteSpan key, ByteSpan iv, ByteSpan data);

// --- Random ---
// n bytes from the system's secure source; a failure of the source stops the process.
ByteVec random_bytes(size_t n);
void random_fill(std::span<uint8_t> out);
// The same, but a failure of the source is returned as the library's text instead of stopping,
// for callers that must report it.
std::expected<void, std::string> try_random_fill(std::span<uint8_t> out);

// --- Byte helpers ---
std::string to_hex(ByteSpan bytes);
// Consecutive 4-byte pieces; a trailing remainder of 1-3 bytes is dropped.
std::vector<std::array<uint8_t, 4>> split_hashmap(ByteSpan data);
// The interface-access-code salt, decoded from its hexadecimal constant.
std::expected<Key32, std::string> ifac_salt();

// --- X25519 (private keys are stored unclamped; clamping happens inside) ---
Key32 x25519_public_from_private(const Key32& private_key);
// Nothing when the operation fails (e.g. a low-order peer key gives an all-zero secret).
std::optional<Key32> x25519_shared_secret(const Key32& private_key, const Key32& peer_public);

namespace detail {
// One immutable libcrypto key object, shared by copies through its reference count.
class SharedPkey {
 public:
  explicit SharedPkey(evp_pkey_st* key) noexcept : key_(key) {}
  SharedPkey(const SharedPkey& other) noexcept;
  SharedPkey(SharedPkey&& other) noexcept;
  SharedPkey& operator=(const SharedPkey& other) noexcept;
  SharedPkey& operator=(SharedPkey&& other) noexcept;
  ~SharedPkey();

  evp_pkey_st* get() const { return key_; }

 private:
  evp_pkey_st* key_ = nullptr;  // never null, except in a moved-from key
};
}  // namespace detail

// An X25519 private key built into a libcrypto key object once. Building one from raw bytes
// derives its public key, a scalar multiplication as costly as the agreement itself, so a key
// used many times is kept built. Copies share the one immutable object and may be used from
// several threads at once.
class X25519PrivateKey {
 public:
  explicit X25519PrivateKey(const Key32& private_key);

  Key32 public_key() const;
  // As x25519_shared_secret.
  std::optional<Key32> shared_secret(const Key32& peer_public) const;

 private:
  detail::SharedPkey key_;
};

// --- Ed25519 (RFC 8032) ---
Key32 ed25519_public_from_seed(const Key32& seed);
Signature ed25519_sign(const Key32& seed, ByteSpan message);

// An Ed25519 signing key built into a libcrypto key object once, for the reason X25519PrivateKey
// is: building one from its seed derives the public key. Copies share the one immutable object
// and may sign from several threads at once.
class Ed25519PrivateKey {
 public:
  explicit Ed25519PrivateKey(const Key32& seed);

  Key32 public_key() const;
  // As ed25519_sign with the seed it was built from.
  Signature sign(ByteSpan message) const;

 private:
  detail::SharedPkey key_;
};
// True when the 32 bytes are the one encoding of a point on the curve.
bool ed25519_public_key_valid(const Key32& public_key);
// The cheap half of that check: y below p and no sign bit on x = 0. Whether y is on the curve
// is left open (verifying a signature decodes the point and fails when it is not).
bool ed25519_public_key_canonical(const Key32& public_key);
std::expected<void, KeyError> ed25519_verify(const Key32& public_key, ByteSpan message, const Signature& sig);

}  // namespace rns::crypto
