#pragma once
// The recovery phrase of an identity whatever protects it: `identity.hwid` (none on disk),
// `identity.enc` (inside the vault) or the sidecar `identity.seed` of a plain identity, tested
// in that order. Synchronous file operations: run them on the blocking pool.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta-runtime/vault/vault_error.hpp"

namespace corvanta::runtime {

// The most an identity's "identity.seed" holds: a phrase of a few words.
inline constexpr size_t kMaxRecoveryPhraseFileSize = 4096;

std::expected<std::string, VaultError> read_recovery_phrase(const std::filesystem::path& identity_dir,
                                                            std::optional<std::string_view> passcode);
// A vault folder keeps its own phrase: nothing is written there.
std::expected<void, VaultError> store_recovery_phrase(const std::filesystem::path& identity_dir,
                                                      std::string_view phrase);
// Writes `text` unchanged to `path` crash-safely (0600).
std::expected<void, VaultError> write_seed_sidecar(const std::filesystem::path& path, std::string_view text);

}  // namespace corvanta::runtime
