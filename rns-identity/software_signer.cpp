/*
 * Signs messages and derives shared secrets with private keys held in process memory. Both
 * factories end in the private constructor, which derives the public key once, and they wipe their
 * local key copies afterwards. While refusing_ is set, sign and key_agreement return nothing
 * without touching the keys.
 */
#include "rns-identity/software_signer.hpp"

#include <cstring>

namespace rns::identity {

std::shared_ptr<SoftwareSigner> SoftwareSigner::from_private_key(ByteSpan private_key) {
  if (private_key.size() != kPrivateKeyLength) return nullptr;
  Key32 x25519_private;
  Key32 seed;
  std::memcpy(x25519_private.data(), private_key.data(), 32);
  std::memcpy(seed.data(), private_key.data() + 32, 32);
  // Uses new because std::make_shared cannot reach the private constructor.
  std::shared_ptr<SoftwareSigner> signer(new SoftwareSigner(x25519_private, seed));
  base::secure_zero(x25519_private);
  base::secure_zero(seed);
  return signer;
}

std::shared_ptr<SoftwareSigner> SoftwareSigner::generate() {
  PrivateKey private_key;
  crypto::random_fill(private_key);
  auto signer = from_private_key(private_key);
  base::secure_zero(private_key);
  return signer;
}

// The public key keeps the order of the private one: X25519 in bytes 0 to 31, Ed25519 in 32 to 63.
SoftwareSigner::SoftwareSigner(const Key32& x25519_private, const Key32& ed25519_seed)
    : x25519_private_(x25519_private), signing_key_(ed25519_seed) {
  Key32 x25519_public = crypto::x25519_public_from_private(x25519_private_);
  std::memcpy(public_key_.data(), x25519_public.data(), 32);
  std::memcpy(public_key_.data() + 32, signing_key_.public_key().data(), 32);
}

SoftwareSigner::~SoftwareSigner() { base::secure_zero(x25519_private_); }

std::optional<Signature> SoftwareSigner::sign(ByteSpan message) {
  if (refusing_) return std::nullopt;
  return signing_key_.sign(message);
}

std::optional<Key32> SoftwareSigner::key_agreement(const Key32& peer_public) {
  if (refusing_) return std::nullopt;
  return crypto::x25519_shared_secret(x25519_private_, peer_public);
}

std::string SoftwareSigner::description() const { return "software keys (no security key)"; }

}  // namespace rns::identity
