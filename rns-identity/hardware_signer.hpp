#pragma once
// The seam through which a hardware identity reaches private keys that never leave
// a security key. The hardware-key layer implements it; identities share one instance.

#include <optional>
#include <string>

#include "rns-crypto/crypto.hpp"

namespace rns::identity {

class HardwareSigner {
 public:
  virtual ~HardwareSigner() = default;

  // Ed25519 signature over the exact message bytes, made with the key whose public half is
  // bytes 32-63 of the identity's public key; nothing when the security key did not sign.
  virtual std::optional<crypto::Signature> sign(base::ByteSpan message) = 0;

  // X25519 shared secret with `peer_public`, made with the key whose public half is bytes
  // 0-31 of the identity's public key; nothing on any failure.
  virtual std::optional<crypto::Key32> key_agreement(const crypto::Key32& peer_public) = 0;

  // A short human-readable description of where the keys live (device, slot). Never secret.
  virtual std::string description() const = 0;

  // Tells the security-key worker that the session ends (the runtime stops or locks); waits
  // for its answer. Signers without a session have nothing to do.
  virtual void release() {}

  // True while the security key is found pulled out: nothing that needs it can be done.
  virtual bool removed() const { return false; }
};

class Identity;
// True when the identity's keys are on a security key that was pulled out.
bool security_key_removed(const Identity& identity);

}  // namespace rns::identity
