/*
 * Stretches a passcode into a 64-byte key and uses it to decrypt the two hex tokens a vault can
 * carry, the private key and the recovery phrase. Both decrypt functions check the format, decode
 * the salt and hand over to one helper, which decodes the token, derives the key and decrypts.
 * Failures travel back as VaultError values, and decrypted bytes are wiped from their temporary
 * buffers once copied or rejected.
 */
#include "corvanta-runtime/vault/vault_key.hpp"

#include <argon2.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "base/text/utf8.hpp"
#include "rns-crypto/crypto.hpp"

namespace corvanta::runtime {
namespace {

// The texts callers have always shown for the refusals stored costs can reach.
std::string argon2_error_text(int code) {
  switch (code) {
    case ARGON2_SALT_TOO_SHORT:
      return "salt is too short";
    case ARGON2_MEMORY_TOO_LITTLE:
      return "memory cost is too small";
    case ARGON2_TIME_TOO_SMALL:
      return "time cost is too small";
    // One parallelism number sets both lanes and threads in the library call below, so the two
    // codes share a text.
    case ARGON2_LANES_TOO_FEW:
    case ARGON2_THREADS_TOO_FEW:
      return "not enough threads";
    case ARGON2_LANES_TOO_MANY:
    case ARGON2_THREADS_TOO_MANY:
      return "too many threads";
    default: {
      std::string text = argon2_error_message(code);
      // The text follows "key derivation failed: ", hence the small first letter. The cast matters
      // because tolower is undefined for negative char values.
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      return text;
    }
  }
}

std::expected<void, VaultError> check_format(const EncryptedVault& vault) {
  if (vault.version != 1) return std::unexpected(VaultError::invalid("unsupported version " + std::to_string(vault.version)));
  // The comparison is exact, so "Argon2id" with a capital letter is refused.
  if (vault.kdf != "argon2id") return std::unexpected(VaultError::invalid("unsupported kdf " + vault.kdf));
  return {};
}

// Decrypts `token_hex` under the key derived from `passcode`; the plaintext is the caller's to wipe.
std::expected<base::ByteVec, VaultError> open_token(std::string_view passcode, const EncryptedVault& vault,
                                                    const base::ByteVec& salt, std::string_view token_hex,
                                                    const char* token_name) {
  // Decoded before the key is derived, so malformed hex is reported without paying for an Argon2id
  // run.
  auto token = base::from_hex(token_hex);
  if (!token) return std::unexpected(VaultError::invalid(token_name));
  auto key = derive_vault_key(passcode, salt, vault.m_cost, vault.t_cost, vault.p_cost);
  if (!key) return std::unexpected(std::move(key.error()));
  auto plain = rns::crypto::token_decrypt(*token, *key);
  if (!plain) return std::unexpected(VaultError::incorrect_passcode());
  return std::move(*plain);
}

}  // namespace

base::ByteVec vault_key_context(uint32_t m_cost, uint32_t t_cost, uint32_t p_cost, base::ByteSpan salt) {
  // The bars keep neighbouring costs apart: 1 and 23 give "1|23|", while 12 and 3 give "12|3|".
  // The salt comes last, so a bar among its raw bytes cannot shift a field. Changing anything in
  // this text changes the derived keys, and existing vaults would no longer open.
  const std::string head = "corvanta-vault-v1|argon2id|" + std::to_string(m_cost) + "|" + std::to_string(t_cost) +
                           "|" + std::to_string(p_cost) + "|";
  base::ByteVec out(head.begin(), head.end());
  base::append(out, salt);
  return out;
}

std::expected<base::SecretArray<64>, VaultError> derive_vault_key(std::string_view passcode, base::ByteSpan salt,
                                                                  uint32_t m_cost, uint32_t t_cost, uint32_t p_cost) {
  // Values equal to a limit pass, and zeros are left for the library to refuse. At the limits the
  // context takes 27 bytes of label, 14 of costs with their bars and 512 of salt, 553 in all, well
  // under the HKDF cap.
  if (m_cost > kMaxVaultMemoryCost || t_cost > kMaxVaultPasses || p_cost > kMaxVaultLanes ||
      salt.size() > kMaxVaultSaltBytes)
    return std::unexpected(VaultError::invalid("unsupported kdf parameters"));
  // The library reads a null pointer as a missing input: empty inputs point at a real byte.
  static const uint8_t kEmpty = 0;
  const void* password = passcode.empty() ? static_cast<const void*>(&kEmpty) : passcode.data();
  base::SecretArray<32> stretched;
  // The library takes passes before memory, the reverse of this function's own parameters. All are
  // plain integers, so a swap would compile and silently give another key.
  const int code = argon2id_hash_raw(t_cost, m_cost, p_cost, password,
                                     passcode.size(), salt.empty() ? &kEmpty : salt.data(), salt.size(),
                                     stretched.data(), stretched.size());
  if (code != ARGON2_OK) return std::unexpected(VaultError::key_derivation(argon2_error_text(code)));
  const base::ByteVec context = vault_key_context(m_cost, t_cost, p_cost, salt);
  // No separate HKDF salt is passed; the vault's salt already enters through Argon2id and again
  // through the context.
  auto expanded = rns::crypto::hkdf(64, stretched, std::nullopt, base::ByteSpan(context));
  if (!expanded || expanded->size() != 64) {
    // Output of the wrong length is still key material, so it is wiped before the error is
    // returned.
    if (expanded) base::secure_zero(*expanded);
    return std::unexpected(VaultError::key_expansion());
  }
  base::SecretArray<64> key;
  std::copy(expanded->begin(), expanded->end(), key.begin());
  base::secure_zero(*expanded);
  return key;
}

std::expected<base::SecretArray<64>, VaultError> decrypt_vault_key(std::string_view passcode,
                                                                   const EncryptedVault& vault) {
  if (auto ok = check_format(vault); !ok) return std::unexpected(std::move(ok.error()));
  auto salt = base::from_hex(vault.salt);
  if (!salt) return std::unexpected(VaultError::invalid("salt"));
  auto plain = open_token(passcode, vault, *salt, vault.token, "token");
  if (!plain) return std::unexpected(std::move(plain.error()));
  // Must come before the copy: longer plaintext would overrun the 64-byte array, and shorter
  // plaintext would not fill it.
  if (plain->size() != 64) {
    base::secure_zero(*plain);
    return std::unexpected(VaultError::invalid("decrypted key length"));
  }
  base::SecretArray<64> key;
  std::copy(plain->begin(), plain->end(), key.begin());
  base::secure_zero(*plain);
  return key;
}

std::expected<std::optional<std::string>, VaultError> decrypt_vault_recovery_phrase(std::string_view passcode,
                                                                                    const EncryptedVault& vault) {
  // This is a success holding an empty optional, so callers have to test both layers. It says
  // nothing about whether the passcode fits or the format is supported.
  if (!vault.mnemonic_token) return std::optional<std::string>();
  if (auto ok = check_format(vault); !ok) return std::unexpected(std::move(ok.error()));
  auto salt = base::from_hex(vault.salt);
  if (!salt) return std::unexpected(VaultError::invalid("salt"));
  auto plain = open_token(passcode, vault, *salt, *vault.mnemonic_token, "mnemonic_token");
  if (!plain) return std::unexpected(std::move(plain.error()));
  std::string phrase(plain->begin(), plain->end());
  base::secure_zero(*plain);
  // The token can decrypt properly and still hold bytes that are not text; the string copy is then
  // wiped as well.
  if (!base::is_valid_utf8(phrase)) {
    base::secure_zero(phrase);
    return std::unexpected(VaultError::invalid("mnemonic utf8"));
  }
  return std::optional<std::string>(std::move(phrase));
}

}  // namespace corvanta::runtime
