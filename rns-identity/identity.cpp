#include "rns-identity/identity.hpp"

#include <cstring>

#include <fmt/format.h>

namespace rns::identity {

namespace {

Key32 half(ByteSpan bytes, size_t offset) {
  Key32 out;
  std::memcpy(out.data(), bytes.data() + offset, out.size());
  return out;
}

// hkdf(64, shared secret, salt = identity hash) then the token operation. The shared
// secret and the derived key are wiped before returning, whatever the outcome.
std::optional<ByteVec> decrypt_with_secret(std::optional<Key32> shared, ByteSpan token, const Hash16& salt) {
  if (!shared) return std::nullopt;
  auto derived = crypto::hkdf(64, *shared, ByteSpan(salt), std::nullopt);
  base::secure_zero(*shared);
  if (!derived) return std::nullopt;
  auto plaintext = crypto::token_decrypt(token, *derived);
  base::secure_zero(*derived);
  if (!plaintext) return std::nullopt;
  return std::move(*plaintext);
}

// The last key of every decryption: the identity's own, local or behind its signer.
std::optional<ByteVec> decrypt_with_identity_key(const Identity& identity, const Key32& ephemeral_public,
                                                 ByteSpan token) {
  std::optional<Key32> shared;
  if (identity.x25519_private()) {
    shared = crypto::x25519_shared_secret(*identity.x25519_private(), ephemeral_public);
  } else if (identity.external_signer()) {
    shared = identity.external_signer()->key_agreement(ephemeral_public);
  }
  auto plaintext = decrypt_with_secret(shared, token, identity.hash());
  if (shared) base::secure_zero(*shared);
  return plaintext;
}

}  // namespace

// --- IdentityError ---

IdentityError IdentityError::invalid_private_key_length(size_t length) {
  IdentityError e;
  e.kind = Kind::InvalidPrivateKeyLength;
  e.length = length;
  return e;
}

IdentityError IdentityError::invalid_public_key_length(size_t length) {
  IdentityError e;
  e.kind = Kind::InvalidPublicKeyLength;
  e.length = length;
  return e;
}

IdentityError IdentityError::verification_failed() {
  IdentityError e;
  e.kind = Kind::VerificationFailed;
  return e;
}

IdentityError IdentityError::decryption_failed() {
  IdentityError e;
  e.kind = Kind::DecryptionFailed;
  return e;
}

IdentityError IdentityError::ed25519(crypto::KeyError error) {
  IdentityError e;
  e.kind = Kind::Ed25519;
  e.key_error = error;
  return e;
}

IdentityError IdentityError::from_io(base::IoError error) {
  IdentityError e;
  e.kind = Kind::Io;
  e.io = std::move(error);
  return e;
}

std::string IdentityError::message() const {
  switch (kind) {
    case Kind::InvalidPrivateKeyLength:
      return fmt::format("invalid private key length: expected 64, got {}", length);
    case Kind::InvalidPublicKeyLength:
      return fmt::format("invalid public key length: expected 64, got {}", length);
    case Kind::VerificationFailed:
      return "signature verification failed";
    case Kind::DecryptionFailed:
      return "decryption failed";
    case Kind::Ed25519:
      return fmt::format("ed25519 error: {}", key_error.message());
    case Kind::Io:
      return fmt::format("io error: {}", io.message());
  }
  return {};
}

std::string IdentityError::debug_name() const {
  switch (kind) {
    case Kind::InvalidPrivateKeyLength: return "InvalidPrivateKeyLength";
    case Kind::InvalidPublicKeyLength: return "InvalidPublicKeyLength";
    case Kind::VerificationFailed: return "VerificationFailed";
    case Kind::DecryptionFailed: return "DecryptionFailed";
    case Kind::Ed25519: return "Ed25519";
    case Kind::Io: return "Io";
  }
  return {};
}

// --- SigningKey ---

SigningKey::SigningKey(const Key32& seed) : seed_(seed), key_(seed), public_key_(key_.public_key()) {}

SigningKey::~SigningKey() { base::secure_zero(seed_); }

Signature SigningKey::sign(ByteSpan message) const { return key_.sign(message); }

// --- Identity ---

Identity::Identity(const PublicKey& public_key, std::optional<Key32> x25519_private,
                   std::optional<SigningKey> signing_key, std::shared_ptr<HardwareSigner> signer)
    : public_key_(public_key),
      hash_(crypto::truncated_hash(public_key_)),
      x25519_private_(x25519_private),
      signing_key_(std::move(signing_key)),
      external_signer_(std::move(signer)) {
  if (x25519_private) base::secure_zero(*x25519_private);
}

Identity& Identity::operator=(const Identity& other) {
  if (this == &other) return *this;
  wipe_private();
  public_key_ = other.public_key_;
  hash_ = other.hash_;
  x25519_private_ = other.x25519_private_;
  signing_key_ = other.signing_key_;
  external_signer_ = other.external_signer_;
  return *this;
}

Identity& Identity::operator=(Identity&& other) {
  if (this == &other) return *this;
  wipe_private();
  public_key_ = other.public_key_;
  hash_ = other.hash_;
  x25519_private_ = other.x25519_private_;
  signing_key_ = std::move(other.signing_key_);
  external_signer_ = std::move(other.external_signer_);
  return *this;
}

Identity::~Identity() { wipe_private(); }

void Identity::wipe_private() {
  if (x25519_private_) base::secure_zero(*x25519_private_);
  x25519_private_.reset();
  signing_key_.reset();
}

Key32 Identity::x25519_public() const { return half(public_key_, 0); }

Key32 Identity::ed25519_public() const { return half(public_key_, 32); }

std::optional<PrivateKey> Identity::private_key() const {
  if (!x25519_private_ || !signing_key_) return std::nullopt;
  PrivateKey out;
  std::memcpy(out.data(), x25519_private_->data(), 32);
  std::memcpy(out.data() + 32, signing_key_->seed().data(), 32);
  return out;
}

std::optional<Key32> Identity::ed25519_seed() const {
  if (!signing_key_) return std::nullopt;
  return signing_key_->seed();
}

// --- Creation ---

std::expected<Identity, IdentityError> identity_from_private_key(ByteSpan private_key) {
  if (private_key.size() != kPrivateKeyLength) {
    return std::unexpected(IdentityError::invalid_private_key_length(private_key.size()));
  }
  Key32 x25519_private = half(private_key, 0);
  Key32 seed = half(private_key, 32);
  SigningKey signing_key(seed);
  base::secure_zero(seed);

  PublicKey public_key;
  Key32 x25519_public = crypto::x25519_public_from_private(x25519_private);
  std::memcpy(public_key.data(), x25519_public.data(), 32);
  std::memcpy(public_key.data() + 32, signing_key.public_key().data(), 32);

  Identity identity(public_key, x25519_private, std::move(signing_key), nullptr);
  base::secure_zero(x25519_private);
  return identity;
}

std::expected<Identity, IdentityError> identity_from_public_key(ByteSpan public_key) {
  return identity_with_external_signer(public_key, nullptr);
}

std::expected<Identity, IdentityError> identity_with_external_signer(ByteSpan public_key,
                                                                     std::shared_ptr<HardwareSigner> signer) {
  if (public_key.size() != kPublicKeyLength) {
    return std::unexpected(IdentityError::invalid_public_key_length(public_key.size()));
  }
  if (!crypto::ed25519_public_key_valid(half(public_key, 32))) {
    return std::unexpected(IdentityError::ed25519(crypto::KeyError{crypto::KeyError::Kind::InvalidPublicKey}));
  }
  PublicKey key;
  std::memcpy(key.data(), public_key.data(), key.size());
  return Identity(key, std::nullopt, std::nullopt, std::move(signer));
}

Identity identity_from_verified_public_key(const PublicKey& public_key) {
  return Identity(public_key, std::nullopt, std::nullopt, nullptr);
}

Identity identity_generate() {
  PrivateKey private_key;
  crypto::random_fill(private_key);
  auto identity = identity_from_private_key(private_key);
  base::secure_zero(private_key);
  return std::move(*identity);
}

// --- Operations ---

bool security_key_removed(const Identity& identity) {
  return identity.external_signer() && identity.external_signer()->removed();
}

std::optional<Signature> identity_sign(const Identity& identity, ByteSpan message) {
  if (identity.signing_key()) return identity.signing_key()->sign(message);
  if (identity.external_signer()) return identity.external_signer()->sign(message);
  return std::nullopt;
}

std::optional<SigningKey> clone_signing_key(const Identity& identity) {
  if (!identity.signing_key()) return std::nullopt;
  // Re-derived from the seed: the clone owns equal but separate key material.
  return SigningKey(identity.signing_key()->seed());
}

Identity clone_identity(const Identity& identity) { return identity; }

std::expected<ByteVec, IdentityError> identity_encrypt(const Identity& target, ByteSpan plaintext,
                                                       const std::optional<Key32>& ratchet) {
  Key32 ephemeral_private;
  crypto::random_fill(ephemeral_private);
  Key32 ephemeral_public = crypto::x25519_public_from_private(ephemeral_private);
  const Key32 target_key = ratchet ? *ratchet : target.x25519_public();
  std::optional<Key32> shared = crypto::x25519_shared_secret(ephemeral_private, target_key);
  base::secure_zero(ephemeral_private);
  if (!shared) return std::unexpected(IdentityError::decryption_failed());

  auto derived = crypto::hkdf(64, *shared, ByteSpan(target.hash()), std::nullopt);
  base::secure_zero(*shared);
  if (!derived) return std::unexpected(IdentityError::decryption_failed());
  auto token = crypto::token_encrypt(plaintext, *derived);
  base::secure_zero(*derived);
  if (!token) return std::unexpected(IdentityError::decryption_failed());

  ByteVec out;
  out.reserve(ephemeral_public.size() + token->size());
  base::append(out, ephemeral_public);
  base::append(out, *token);
  return out;
}

std::expected<ByteVec, IdentityError> identity_decrypt(const Identity& identity, ByteSpan ciphertext,
                                                       std::span<const Key32> ratchets) {
  if (ciphertext.size() < 32) return std::unexpected(IdentityError::decryption_failed());
  const Key32 ephemeral_public = half(ciphertext, 0);
  const ByteSpan token = ciphertext.subspan(32);

  for (const Key32& ratchet : ratchets) {
    auto plaintext = decrypt_with_secret(crypto::x25519_shared_secret(ratchet, ephemeral_public), token,
                                         identity.hash());
    if (plaintext) return std::move(*plaintext);
  }
  auto plaintext = decrypt_with_identity_key(identity, ephemeral_public, token);
  if (!plaintext) return std::unexpected(IdentityError::decryption_failed());
  return std::move(*plaintext);
}

DecryptScan identity_decrypt_scan(const Identity& identity, ByteSpan ciphertext,
                                  std::span<const crypto::X25519PrivateKey> ratchets, size_t key_limit) {
  DecryptScan scan;
  if (ciphertext.size() < 32) return scan;
  const Key32 ephemeral_public = half(ciphertext, 0);
  const ByteSpan token = ciphertext.subspan(32);

  for (const crypto::X25519PrivateKey& ratchet : ratchets) {
    if (scan.keys_tried == key_limit) {
      scan.cut_short = true;
      return scan;
    }
    ++scan.keys_tried;
    scan.plaintext = decrypt_with_secret(ratchet.shared_secret(ephemeral_public), token, identity.hash());
    if (scan.plaintext) return scan;
  }
  if (scan.keys_tried == key_limit) {
    scan.cut_short = true;
    return scan;
  }
  ++scan.keys_tried;
  scan.plaintext = decrypt_with_identity_key(identity, ephemeral_public, token);
  return scan;
}

}  // namespace rns::identity
