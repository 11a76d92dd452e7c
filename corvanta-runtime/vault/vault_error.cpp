/*
 * Renders vault errors as text and wraps identity errors in the matching kind, keeping the inner
 * message at the end.
 */
#include "corvanta-runtime/vault/vault_error.hpp"

#include "base/text/utf8.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::runtime {

std::string VaultError::message() const {
  switch (kind) {
    case Kind::KeyDerivation:
      return "key derivation failed: " + detail;
    case Kind::KeyExpansion:
      return "key expansion failed";
    case Kind::IncorrectPasscode:
      // Decryption fails alike for a wrong passcode and for damaged data, so one text names both.
      return "incorrect passcode or corrupt vault";
    case Kind::Invalid:
      return "invalid vault: " + detail;
    case Kind::Io:
      return "vault io: " + detail;
  }
  // Reached only if kind holds a value outside the enumeration, since each enumerator returns
  // above.
  return "invalid vault: " + detail;
}

VaultError no_phrase_in_vault_error() { return VaultError::invalid("no recovery phrase stored"); }

VaultError identity_without_private_key_error() { return VaultError::invalid("identity has no private key"); }

VaultError write_identity_error(const rns::identity::IdentityError& error) {
  return VaultError::io("write identity: " + error.message());
}

// An inner message "x" is finally shown as "invalid vault: verify identity: x".
VaultError verify_identity_error(const rns::identity::IdentityError& error) {
  return VaultError::invalid("verify identity: " + error.message());
}

std::string trimmed_string(std::string_view text) { return std::string(base::trim_white_space(text)); }

}  // namespace corvanta::runtime
