#pragma once
// The start-up's opener of passcode identities over the vault file.

#include "corvanta-runtime/lxmf/identity_unlock.hpp"

namespace corvanta::runtime {

class FileIdentityVault final : public IdentityVault {
 public:
  std::expected<EncryptedVault, std::string> load_vault(const std::filesystem::path& path) const override;
  std::expected<base::SecretArray<64>, std::string> decrypt_vault_key(std::string_view passcode,
                                                                     const EncryptedVault& vault) const override;
};

// The one opener the core start hands to the runtime.
const IdentityVault& file_identity_vault();

}  // namespace corvanta::runtime
