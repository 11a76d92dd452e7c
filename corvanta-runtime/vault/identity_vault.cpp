/*
 * Lets the runtime load and unlock vault files through its interface, keeping only the message
 * text of an error, so callers cannot see its kind.
 */
#include "corvanta-runtime/vault/identity_vault.hpp"

#include <utility>

#include "corvanta-runtime/vault/vault_key.hpp"

namespace corvanta::runtime {

std::expected<EncryptedVault, std::string> FileIdentityVault::load_vault(const std::filesystem::path& path) const {
  // The qualifier is needed: unqualified, the name would find this member function first.
  auto vault = runtime::load_vault(path);
  if (!vault) return std::unexpected(vault.error().message());
  return std::move(*vault);
}

std::expected<base::SecretArray<64>, std::string> FileIdentityVault::decrypt_vault_key(
    std::string_view passcode, const EncryptedVault& vault) const {
  auto key = runtime::decrypt_vault_key(passcode, vault);
  if (!key) return std::unexpected(key.error().message());
  return std::move(*key);
}

const IdentityVault& file_identity_vault() {
  static const FileIdentityVault vault;
  return vault;
}

}  // namespace corvanta::runtime
