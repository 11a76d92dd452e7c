/*
 * Derives the key of a link from one end's secret and the other's public key, and uses it to seal
 * and open link tokens. derive_link_keys produces a DerivedLinkKey of two halves; link_encrypt and
 * link_decrypt join them into a temporary token key for each call. Secret intermediates are zeroed
 * right after their last use, before the result is examined, so failure paths wipe them too.
 */
#include "rns-link/key_derivation.hpp"

#include <utility>

namespace rns::link {

DerivedLinkKey::DerivedLinkKey(DerivedLinkKey&& other) noexcept
    : signing_half_(std::move(other.signing_half_)), encryption_half_(std::move(other.encryption_half_)) {
  // Leaves the source with two empty halves, whatever the vector moves left behind.
  other.wipe();
}

DerivedLinkKey& DerivedLinkKey::operator=(const DerivedLinkKey& other) {
  // Without this test, self-assignment would wipe the key before copying it.
  if (this != &other) {
    // Vector assignment may free or partly overwrite the old buffer without zeroing it, so the old
    // key is wiped first.
    wipe();
    signing_half_ = other.signing_half_;
    encryption_half_ = other.encryption_half_;
  }
  return *this;
}

DerivedLinkKey& DerivedLinkKey::operator=(DerivedLinkKey&& other) noexcept {
  if (this != &other) {
    wipe();
    signing_half_ = std::move(other.signing_half_);
    encryption_half_ = std::move(other.encryption_half_);
    other.wipe();
  }
  return *this;
}

void DerivedLinkKey::wipe() {
  // Zeroing must precede clear(), which sets the size to 0 but leaves the bytes in the buffer.
  base::secure_zero(signing_half_);
  base::secure_zero(encryption_half_);
  signing_half_.clear();
  encryption_half_.clear();
}

base::ByteVec DerivedLinkKey::token_key() const {
  base::ByteVec key;
  // Reserving the full size keeps the appends from reallocating, which would leave a copy of the
  // signing half in freed memory.
  key.reserve(signing_half_.size() + encryption_half_.size());
  base::append(key, signing_half_);
  base::append(key, encryption_half_);
  return key;
}

std::string KeyDerivationError::message() const {
  if (kind == Kind::UnsupportedMode) return "unsupported encryption mode: " + std::to_string(mode);
  return "HKDF key derivation failed";
}

std::string LinkCryptoError::message() const {
  return kind == Kind::EncryptionFailed ? "encryption failed" : "decryption failed";
}

std::expected<DerivedLinkKey, KeyDerivationError> derive_link_keys(const rns::crypto::Key32& own_secret,
                                                                   const rns::crypto::Key32& peer_public,
                                                                   const base::Hash16& link_id, uint8_t mode) {
  if (mode != kModeAes128 && mode != kModeAes256) {
    return std::unexpected(KeyDerivationError{KeyDerivationError::Kind::UnsupportedMode, mode});
  }
  auto shared = rns::crypto::x25519_shared_secret(own_secret, peer_public);
  // A failed X25519 exchange is reported under the same kind as a failed HKDF.
  if (!shared) return std::unexpected(KeyDerivationError{KeyDerivationError::Kind::HkdfFailed});
  const size_t length = mode == kModeAes128 ? 32 : 64;
  auto output = rns::crypto::hkdf(length, *shared, base::ByteSpan(link_id), std::nullopt);
  base::secure_zero(*shared);
  if (!output) return std::unexpected(KeyDerivationError{KeyDerivationError::Kind::HkdfFailed});
  // In mode 0, bytes 0-15 sign and 16-31 encrypt; in mode 1 the split falls at byte 32.
  const size_t half = length / 2;
  DerivedLinkKey key(base::ByteVec(output->begin(), output->begin() + half),
                     base::ByteVec(output->begin() + half, output->end()));
  base::secure_zero(*output);
  return key;
}

std::expected<base::ByteVec, LinkCryptoError> link_encrypt(const DerivedLinkKey& key, base::ByteSpan plaintext) {
  base::ByteVec token_key = key.token_key();
  auto token = rns::crypto::token_encrypt(plaintext, token_key);
  base::secure_zero(token_key);
  if (!token) return std::unexpected(LinkCryptoError{LinkCryptoError::Kind::EncryptionFailed});
  return std::move(*token);
}

std::expected<base::ByteVec, LinkCryptoError> link_decrypt(const DerivedLinkKey& key, base::ByteSpan token) {
  base::ByteVec token_key = key.token_key();
  auto plaintext = rns::crypto::token_decrypt(token, token_key);
  base::secure_zero(token_key);
  // The cause of a failed decryption is dropped: a malformed token and a wrong key look the same
  // to the caller.
  if (!plaintext) return std::unexpected(LinkCryptoError{LinkCryptoError::Kind::DecryptionFailed});
  return std::move(*plaintext);
}

}  // namespace rns::link
