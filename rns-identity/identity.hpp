#pragma once
// A Reticulum identity: an X25519 key pair for key agreement and an Ed25519 key pair for
// signatures, named by the truncated hash of its 64-byte public key. One type serves a
// full identity (private keys in memory), a public identity (public keys only) and a
// hardware identity (private keys behind a HardwareSigner).
//
// Key layouts: public key = X25519 public (32) | Ed25519 public (32);
//              private key = X25519 private (32) | Ed25519 seed (32).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/io_error.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/hardware_signer.hpp"

namespace rns::identity {

using base::ByteSpan;
using base::ByteVec;
using base::Hash16;
using base::Hash32;
using crypto::Key32;
using crypto::Signature;
using PublicKey = std::array<uint8_t, 64>;
using PrivateKey = std::array<uint8_t, 64>;

inline constexpr size_t kPublicKeyLength = 64;
inline constexpr size_t kPrivateKeyLength = 64;

struct IdentityError {
  enum class Kind {
    InvalidPrivateKeyLength,  // length
    InvalidPublicKeyLength,   // length
    VerificationFailed,
    DecryptionFailed,
    Ed25519,  // key_error
    Io,       // io
  };
  Kind kind = Kind::DecryptionFailed;
  size_t length = 0;
  crypto::KeyError key_error{crypto::KeyError::Kind::InvalidPublicKey};
  base::IoError io;

  static IdentityError invalid_private_key_length(size_t length);
  static IdentityError invalid_public_key_length(size_t length);
  static IdentityError verification_failed();
  static IdentityError decryption_failed();
  static IdentityError ed25519(crypto::KeyError error);
  static IdentityError from_io(base::IoError error);

  // The display text.
  std::string message() const;
  // The case name ("DecryptionFailed", ...).
  std::string debug_name() const;
  friend bool operator==(const IdentityError&, const IdentityError&) = default;
};

// An Ed25519 signing key: the 32-byte seed and the public key derived from it.
// The seed is wiped when the key is destroyed.
class SigningKey {
 public:
  explicit SigningKey(const Key32& seed);
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();

  const Key32& seed() const { return seed_; }
  const Key32& public_key() const { return public_key_; }
  // Deterministic Ed25519 signature (RFC 8032).
  Signature sign(ByteSpan message) const;

 private:
  Key32 seed_;
  crypto::Ed25519PrivateKey key_;  // built once: rebuilding it for each signature costs as much again
  Key32 public_key_;
};

// Immutable once created; safe to share between threads. Private key material is wiped
// when the identity is destroyed.
class Identity {
 public:
  Identity(const Identity&) = default;
  Identity(Identity&&) = default;
  // Assignment wipes the private key being replaced.
  Identity& operator=(const Identity& other);
  Identity& operator=(Identity&& other);
  ~Identity();

  // X25519 public (32) | Ed25519 public (32).
  const PublicKey& public_key() const { return public_key_; }
  Key32 x25519_public() const;
  Key32 ed25519_public() const;
  // Truncated hash of the public key, computed once at creation.
  const Hash16& hash() const { return hash_; }
  // X25519 private (32) | Ed25519 seed (32) when both private parts are present.
  std::optional<PrivateKey> private_key() const;
  // The stored (unclamped) X25519 private key of a full identity.
  const std::optional<Key32>& x25519_private() const { return x25519_private_; }
  // A copy of the Ed25519 seed of a full identity; the caller wipes it after use.
  std::optional<Key32> ed25519_seed() const;
  const std::optional<SigningKey>& signing_key() const { return signing_key_; }
  const std::shared_ptr<HardwareSigner>& external_signer() const { return external_signer_; }

  // True when the identity can sign (local key or signer).
  bool can_sign() const { return signing_key_.has_value() || external_signer_ != nullptr; }

 private:
  Identity(const PublicKey& public_key, std::optional<Key32> x25519_private,
           std::optional<SigningKey> signing_key, std::shared_ptr<HardwareSigner> signer);

  friend std::expected<Identity, IdentityError> identity_from_private_key(ByteSpan);
  friend std::expected<Identity, IdentityError> identity_with_external_signer(
      ByteSpan, std::shared_ptr<HardwareSigner>);
  friend Identity identity_from_verified_public_key(const PublicKey&);

  void wipe_private();

  PublicKey public_key_;
  Hash16 hash_;
  std::optional<Key32> x25519_private_;
  std::optional<SigningKey> signing_key_;
  std::shared_ptr<HardwareSigner> external_signer_;
};

// A full identity from the 64-byte private key; InvalidPrivateKeyLength otherwise.
std::expected<Identity, IdentityError> identity_from_private_key(ByteSpan private_key);
// A public identity from the 64-byte public key; InvalidPublicKeyLength for another length,
// Ed25519(InvalidPublicKey) when bytes 32-63 are not a curve point.
std::expected<Identity, IdentityError> identity_from_public_key(ByteSpan public_key);
// A public identity from a key whose Ed25519 half is canonically encoded
// (ed25519_public_key_canonical) and has just verified a signature. Verifying decodes that
// half as a curve point (and fails when it is not one), so the curve check of
// identity_from_public_key, a good part of a verification's cost, is not made again.
Identity identity_from_verified_public_key(const PublicKey& public_key);
// A hardware identity whose private operations go through `signer`. On error the signer
// reference is released.
std::expected<Identity, IdentityError> identity_with_external_signer(ByteSpan public_key,
                                                                     std::shared_ptr<HardwareSigner> signer);
// A new full identity from the secure random source.
Identity identity_generate();

// Signs locally, else through the external signer; nothing for a public identity or a
// signer that declined.
std::optional<Signature> identity_sign(const Identity& identity, ByteSpan message);
// A copy of the local Ed25519 signing key; nothing for a public or hardware identity.
std::optional<SigningKey> clone_signing_key(const Identity& identity);
// A copy sharing the same signer and holding its own copy of the key material.
Identity clone_identity(const Identity& identity);

// Ephemeral public key (32) | token, encrypted to `ratchet` when given, else to the
// target's X25519 key.
std::expected<ByteVec, IdentityError> identity_encrypt(const Identity& target, ByteSpan plaintext,
                                                       const std::optional<Key32>& ratchet = std::nullopt);
// Tries each ratchet private key in order, then the identity's own key; any failure is
// DecryptionFailed.
std::expected<ByteVec, IdentityError> identity_decrypt(const Identity& identity, ByteSpan ciphertext,
                                                       std::span<const Key32> ratchets = {});

// How a decryption under a key limit went.
struct DecryptScan {
  std::optional<ByteVec> plaintext;
  size_t keys_tried = 0;
  bool cut_short = false;  // the limit stopped it before every key was tried
};

// The same order with built ratchet keys (the identity's own key last), trying at most
// `key_limit` keys in all.
DecryptScan identity_decrypt_scan(const Identity& identity, ByteSpan ciphertext,
                                  std::span<const crypto::X25519PrivateKey> ratchets,
                                  size_t key_limit = SIZE_MAX);

}  // namespace rns::identity
