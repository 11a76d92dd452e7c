#pragma once
// The vault key (Argon2id, then HKDF-SHA256 to 64 bytes) and the unlocking of a vault's key and
// phrase. Each call derives the key again; each blocks for one Argon2id run.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "corvanta-runtime/vault/encrypted_vault.hpp"
#include "corvanta-runtime/vault/vault_error.hpp"

namespace corvanta::runtime {

// Costs above these are refused before deriving: a crafted file must not ask for terabytes of
// memory or billions of passes.
inline constexpr uint32_t kMaxVaultMemoryCost = 1048576;  // KiB
inline constexpr uint32_t kMaxVaultPasses = 64;
inline constexpr uint32_t kMaxVaultLanes = 16;
// The salt goes into the HKDF information text, which the library caps at 1024 bytes; written
// salts have 16.
inline constexpr size_t kMaxVaultSaltBytes = 512;

// The text bound into the vault key: version label, algorithm, costs, then the raw salt.
base::ByteVec vault_key_context(uint32_t m_cost, uint32_t t_cost, uint32_t p_cost, base::ByteSpan salt);

std::expected<base::SecretArray<64>, VaultError> derive_vault_key(std::string_view passcode, base::ByteSpan salt,
                                                                  uint32_t m_cost, uint32_t t_cost, uint32_t p_cost);

std::expected<base::SecretArray<64>, VaultError> decrypt_vault_key(std::string_view passcode,
                                                                   const EncryptedVault& vault);

// Nothing when the vault holds no phrase (checked before anything else).
std::expected<std::optional<std::string>, VaultError> decrypt_vault_recovery_phrase(std::string_view passcode,
                                                                                    const EncryptedVault& vault);

}  // namespace corvanta::runtime
