#pragma once
// The link key: HKDF over the X25519 secret shared by the two ends of a link, salted with the
// link id, split into a signing half and an encryption half. Together they are the token key
// of every link packet, channel envelope and resource.

#include <cstdint>
#include <expected>
#include <string>

#include "base/bytes.hpp"
#include "rns-crypto/crypto.hpp"

namespace rns::link {

// Encryption modes of the signalling bytes: 0 is AES-128 tokens (32-byte key), 1 AES-256 (64).
inline constexpr uint8_t kModeAes128 = 0;
inline constexpr uint8_t kModeAes256 = 1;

// The derived key; wiped when destroyed. A copy is a second key to wipe, like the original.
class DerivedLinkKey {
 public:
  DerivedLinkKey() = default;
  DerivedLinkKey(base::ByteVec signing_half, base::ByteVec encryption_half)
      : signing_half_(std::move(signing_half)), encryption_half_(std::move(encryption_half)) {}
  DerivedLinkKey(const DerivedLinkKey&) = default;
  DerivedLinkKey(DerivedLinkKey&& other) noexcept;
  DerivedLinkKey& operator=(const DerivedLinkKey& other);
  DerivedLinkKey& operator=(DerivedLinkKey&& other) noexcept;
  ~DerivedLinkKey() { wipe(); }

  const base::ByteVec& signing_half() const { return signing_half_; }
  const base::ByteVec& encryption_half() const { return encryption_half_; }
  // Signing half followed by encryption half (32 or 64 bytes); the caller wipes it.
  base::ByteVec token_key() const;
  void wipe();

  friend bool operator==(const DerivedLinkKey&, const DerivedLinkKey&) = default;

 private:
  base::ByteVec signing_half_;
  base::ByteVec encryption_half_;
};

struct KeyDerivationError {
  enum class Kind { UnsupportedMode, HkdfFailed };
  Kind kind;
  uint8_t mode = 0;  // UnsupportedMode only

  // "unsupported encryption mode: <mode>" or "HKDF key derivation failed".
  std::string message() const;
  friend bool operator==(const KeyDerivationError&, const KeyDerivationError&) = default;
};

struct LinkCryptoError {
  enum class Kind { EncryptionFailed, DecryptionFailed };
  Kind kind;

  // "encryption failed" or "decryption failed".
  std::string message() const;
  friend bool operator==(const LinkCryptoError&, const LinkCryptoError&) = default;
};

// X25519(own secret, peer public), then HKDF-SHA256 with the link id as salt: 32 bytes in
// mode 0, 64 in mode 1, split in halves. The shared secret and HKDF output are wiped.
std::expected<DerivedLinkKey, KeyDerivationError> derive_link_keys(const rns::crypto::Key32& own_secret,
                                                                   const rns::crypto::Key32& peer_public,
                                                                   const base::Hash16& link_id, uint8_t mode);

// A link token of `plaintext` under the key.
std::expected<base::ByteVec, LinkCryptoError> link_encrypt(const DerivedLinkKey& key, base::ByteSpan plaintext);
// The plaintext of a link token.
std::expected<base::ByteVec, LinkCryptoError> link_decrypt(const DerivedLinkKey& key, base::ByteSpan token);

}  // namespace rns::link
