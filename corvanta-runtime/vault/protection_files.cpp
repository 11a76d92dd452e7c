/*
 * Finds, reads and stores an identity's recovery phrase according to which protection file its
 * folder holds. The first file present decides: an error from it is returned, and later files are
 * not tried.
 */
#include "corvanta-runtime/vault/protection_files.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-runtime/vault/encrypted_vault.hpp"
#include "corvanta-runtime/vault/vault_key.hpp"

namespace corvanta::runtime {
namespace {

namespace fs = std::filesystem;

// Present when its metadata can be read, following links.
bool present(const fs::path& path) {
  // A dangling link counts as absent, since stat follows it.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

const char* kNoPhrase = "no recovery phrase stored for this identity";

}  // namespace

std::expected<std::string, VaultError> read_recovery_phrase(const fs::path& identity_dir,
                                                            std::optional<std::string_view> passcode) {
  if (present(identity_dir / "identity.hwid"))
    return std::unexpected(VaultError::invalid("hardware identity has no stored recovery phrase"));
  if (const fs::path enc = identity_dir / "identity.enc"; present(enc)) {
    auto vault = load_vault(enc);
    if (!vault) return std::unexpected(std::move(vault.error()));
    // Tested before the passcode, so nobody is asked for one when there is no phrase to show.
    if (!vault->mnemonic_token) return std::unexpected(VaultError::invalid(kNoPhrase));
    if (!passcode) return std::unexpected(VaultError::invalid("passcode required"));
    auto phrase = decrypt_vault_recovery_phrase(*passcode, *vault);
    if (!phrase) return std::unexpected(std::move(phrase.error()));
    // Keeps the double dereference below valid should unlocking give no phrase.
    if (!*phrase) return std::unexpected(no_phrase_in_vault_error());
    return std::move(**phrase);
  }
  if (const fs::path seed = identity_dir / "identity.seed"; present(seed)) {
    auto bytes = base::read_own_file(seed, kMaxRecoveryPhraseFileSize);
    if (!bytes) return std::unexpected(VaultError::io(bytes.error().message()));
    std::string text(bytes->begin(), bytes->end());
    // The raw bytes and the untrimmed text are wiped once used; the returned phrase is left to the
    // caller.
    base::secure_zero(*bytes);
    if (!base::is_valid_utf8(text)) {
      base::secure_zero(text);
      return std::unexpected(VaultError::io("stream did not contain valid UTF-8"));
    }
    std::string phrase = trimmed_string(text);
    base::secure_zero(text);
    return phrase;
  }
  return std::unexpected(VaultError::invalid(kNoPhrase));
}

std::expected<void, VaultError> store_recovery_phrase(const fs::path& identity_dir, std::string_view phrase) {
  if (present(identity_dir / "identity.hwid"))
    return std::unexpected(VaultError::invalid("hardware identity has no stored phrase"));
  // Reports success without comparing the phrase with the one in the vault.
  if (present(identity_dir / "identity.enc")) return {};
  return write_seed_sidecar(identity_dir / "identity.seed", base::trim_white_space(phrase));
}

std::expected<void, VaultError> write_seed_sidecar(const fs::path& path, std::string_view text) {
  fs::path stale = path;
  // Only the last extension is replaced, so identity.seed gives identity.seed.tmp.
  stale.replace_extension(".seed.tmp");
  return write_file_atomically(path, stale, base::as_span(text));
}

}  // namespace corvanta::runtime
