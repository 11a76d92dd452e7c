#pragma once
// The error of the passcode vault and the identity protection files; its text is what callers
// show and embed in their own messages.

#include <string>
#include <utility>
#include <string_view>

namespace rns::identity {
struct IdentityError;
}

namespace corvanta::runtime {

struct VaultError {
  enum class Kind { KeyDerivation, KeyExpansion, IncorrectPasscode, Invalid, Io };
  Kind kind = Kind::Invalid;
  std::string detail;  // KeyDerivation, Invalid and Io only

  static VaultError key_derivation(std::string text) { return {Kind::KeyDerivation, std::move(text)}; }
  static VaultError key_expansion() { return {Kind::KeyExpansion, {}}; }
  static VaultError incorrect_passcode() { return {Kind::IncorrectPasscode, {}}; }
  static VaultError invalid(std::string detail) { return {Kind::Invalid, std::move(detail)}; }
  static VaultError io(std::string detail) { return {Kind::Io, std::move(detail)}; }

  std::string message() const;
  friend bool operator==(const VaultError&, const VaultError&) = default;
};

// Ready values for the callers of the vault.
VaultError no_phrase_in_vault_error();
VaultError identity_without_private_key_error();
VaultError write_identity_error(const rns::identity::IdentityError& error);
VaultError verify_identity_error(const rns::identity::IdentityError& error);

// An owned copy of `text` without Unicode white space at either end.
std::string trimmed_string(std::string_view text);

}  // namespace corvanta::runtime
