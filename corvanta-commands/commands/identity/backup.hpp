#pragma once
// Identity backup documents: "corvanta.identity.v2" (key and phrase sealed under a backup PIN)
// is written and read; "corvanta.identity.v1" (the key in plain base64) is only read.
//
//   auto vault = seal_identity_backup(folder, pin, key);          // blocking: Argon2id
//   auto text = write_identity_backup_v2(*vault, hashes, record, clock.now_timestamp());
//   auto back = read_identity_backup(text, pin);                   // blocking: Argon2id

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvanta-commands/commands/identity/import_decoding.hpp"
#include "corvanta-runtime/vault/encrypted_vault.hpp"
#include "corvanta-runtime/vault/vault_error.hpp"

namespace corvanta::commands {

inline constexpr std::string_view kBackupFormatV2 = "corvanta.identity.v2";
inline constexpr std::string_view kBackupFormatV1 = "corvanta.identity.v1";

// Deepest nesting of arrays and objects a backup may have.
inline constexpr int kBackupMaxDepth = 127;

// Reads a backup document (trimmed text starting with "{"). Every refusal is one message, and a
// document's costs above the vault's bounds are refused as a corrupt backup before any memory is
// taken. Blocking: one Argon2id run for the key, another for a phrase.
std::expected<DecodedImport, std::string> read_identity_backup(std::string_view text,
                                                               std::optional<std::string_view> backup_pin);

// The vault of a backup: `key` and, when the folder holds a plain `identity.seed`, its phrase,
// sealed under `backup_pin` (already trimmed). Blocking: one Argon2id run.
std::expected<runtime::EncryptedVault, runtime::VaultError> seal_identity_backup(
    const std::filesystem::path& identity_dir, std::string_view backup_pin, std::span<const uint8_t, 64> key,
    const runtime::RandomSource& random = runtime::system_random_source());

struct IdentityHashes {
  std::string identity_hash;  // lower-case hexadecimal
  std::string lxmf_hash;
};

// The V2 document's exact text: two-space indentation, members in their fixed order, no line
// end after the closing brace. Names come from `record` where it holds them as strings, else
// "". Nothing when a text cannot be written as UTF-8 JSON.
std::optional<std::string> write_identity_backup_v2(const runtime::EncryptedVault& vault, const IdentityHashes& hashes,
                                                    const std::optional<nlohmann::json>& record, double exported_at);

}  // namespace corvanta::commands
