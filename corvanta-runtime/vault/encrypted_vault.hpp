#pragma once
// The passcode vault file `identity.enc`: a 64-byte private key, and the recovery phrase when
// there is one, sealed under a key derived from a passcode. Every operation may block (file
// system, Argon2id): run them on the blocking pool.
//
//   auto vault = create_vault(passcode, key, phrase);        // derives once, writes nothing
//   if (vault) replace_vault_verified(dir / "identity.enc", *vault, passcode, key, phrase);
//   auto key = decrypt_vault_key(passcode, *load_vault(dir / "identity.enc"));

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvanta-runtime/vault/vault_error.hpp"

namespace corvanta::runtime {

// Fields in file order; salt and tokens as lower-case hexadecimal.
struct EncryptedVault {
  uint32_t version = 1;
  std::string kdf;
  uint32_t m_cost = 0;  // KiB
  uint32_t t_cost = 0;  // passes
  uint32_t p_cost = 0;  // lanes
  std::string salt;
  std::string token;
  std::optional<std::string> mnemonic_token;

  friend bool operator==(const EncryptedVault&, const EncryptedVault&) = default;
};

inline constexpr uint32_t kVaultMemoryCost = 48128;
inline constexpr uint32_t kVaultPasses = 3;
inline constexpr uint32_t kVaultLanes = 1;
// The most a vault's file holds: a few numbers, a salt and two tokens in hexadecimal.
inline constexpr size_t kMaxVaultFileSize = 64 * 1024;

// Fills its buffer from a secure source or returns why it could not.
using RandomSource = std::function<std::expected<void, std::string>(std::span<uint8_t>)>;
// The system's secure source.
RandomSource system_random_source();

// A new vault under `passcode` with a fresh salt and the standard costs. A failing random source
// gives Io "random source: " and its text.
std::expected<EncryptedVault, VaultError> create_vault(std::string_view passcode,
                                                       std::span<const uint8_t, 64> private_key,
                                                       std::optional<std::string_view> phrase,
                                                       const RandomSource& random = system_random_source());

// The file's exact text: indented by two spaces, members in field order, no final line break.
std::expected<std::string, VaultError> serialize_vault(const EncryptedVault& vault);
// Parses a vault's text; checks no content.
std::expected<EncryptedVault, VaultError> parse_vault(std::string_view text);

// Replaces the file at `path` crash-safely (0600, synced): old or new content, never a mix.
std::expected<void, VaultError> write_vault(const std::filesystem::path& path, const EncryptedVault& vault);
std::expected<EncryptedVault, VaultError> load_vault(const std::filesystem::path& path);

// Writes `vault` beside `path`, loads it back and unlocks it with `passcode`; only when it gives
// exactly `private_key` and `phrase` does it move over `path`. Otherwise `path` is untouched and
// the result is Invalid "vault verification failed" (or the error that stopped the check).
std::expected<void, VaultError> replace_vault_verified(const std::filesystem::path& path,
                                                       const EncryptedVault& vault, std::string_view passcode,
                                                       std::span<const uint8_t, 64> private_key,
                                                       std::optional<std::string_view> phrase);

// Replaces `target` crash-safely with `bytes` (0600). `stale_temp` is a temporary name older
// writers used; whatever stands there is removed first.
std::expected<void, VaultError> write_file_atomically(const std::filesystem::path& target,
                                                      const std::filesystem::path& stale_temp,
                                                      std::span<const uint8_t> bytes);

}  // namespace corvanta::runtime
