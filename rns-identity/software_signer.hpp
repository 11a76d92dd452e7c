#pragma once
// A HardwareSigner backed by ordinary in-memory keys: the stand-in for a security key
// in tests and until the hardware-key layer exists.

#include <atomic>

#include "rns-identity/hardware_signer.hpp"
#include "rns-identity/identity.hpp"

namespace rns::identity {

class SoftwareSigner final : public HardwareSigner {
 public:
  // Keys from a 64-byte private key (X25519 private | Ed25519 seed); nothing for another length.
  static std::shared_ptr<SoftwareSigner> from_private_key(ByteSpan private_key);
  // Fresh random keys.
  static std::shared_ptr<SoftwareSigner> generate();

  ~SoftwareSigner() override;

  std::optional<Signature> sign(ByteSpan message) override;
  std::optional<Key32> key_agreement(const Key32& peer_public) override;
  std::string description() const override;

  // The public key an identity using this signer must carry.
  const PublicKey& public_key() const { return public_key_; }
  // Makes the next operations fail (nothing returned), as a removed security key would.
  void set_refusing(bool refusing) { refusing_ = refusing; }
  // Refusing, and saying the key was pulled out.
  void set_removed(bool removed) { refusing_ = removed, removed_ = removed; }
  bool removed() const override { return removed_; }

 private:
  SoftwareSigner(const Key32& x25519_private, const Key32& ed25519_seed);

  Key32 x25519_private_;
  SigningKey signing_key_;
  PublicKey public_key_;
  std::atomic<bool> refusing_{false};
  std::atomic<bool> removed_{false};
};

}  // namespace rns::identity
