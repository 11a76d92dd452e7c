/*
 * Turns an identity's 64-byte key into a JSON backup document and back. Reading goes from a
 * nesting check through a parse that does not throw to a choice by the format string; the chosen
 * reader validates the members, obtains the key and compares it with the hash the document states.
 * Writing takes two calls: one seals the key and perhaps a phrase into a vault, the other lays
 * that vault out as text. Refusals travel back as strings, and the order of the checks decides
 * which message a document with several faults gets. No state is kept between calls.
 */
#include "corvanta-commands/commands/identity/backup.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/bytes.hpp"
#include "base/text/base64.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-runtime/vault/encrypted_vault.hpp"
#include "corvanta-runtime/vault/protection_files.hpp"
#include "corvanta-runtime/vault/vault_key.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::commands {
namespace {

using nlohmann::json;
using BackupResult = std::expected<DecodedImport, std::string>;

constexpr std::string_view kInvalidJson = "Identity backup JSON is invalid";
constexpr std::string_view kUnsupported = "Unsupported identity backup format";
constexpr std::string_view kInvalidV2 = "Encrypted identity backup is invalid";
constexpr std::string_view kInvalidV1 = "Legacy identity backup is invalid";
constexpr std::string_view kPublic = "Public identity backups are not activatable identities";
constexpr std::string_view kPinRequired = "Backup PIN required";
// Shared by a failed decryption and by costs over the bounds, so the message does not tell the
// caller which of these happened.
constexpr std::string_view kCorrupt = "Incorrect backup PIN or corrupt identity backup";

std::unexpected<std::string> refuse(std::string_view message) { return std::unexpected(std::string(message)); }

// True when no array or object opens `kBackupMaxDepth` + 1 levels deep. Brackets inside
// strings do not count; text that is no JSON at all is left to the parser.
bool nesting_within_limit(std::string_view text) {
  // Counts the brackets open at this point. A stray closer can take the count below zero, but the
  // parser rejects such text at that same closer, so the count only has to be right for
  // well-formed input.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash shields exactly one character. In "a\"[" the escaped quote does not end the
      // string, so the bracket after it is still text and is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kBackupMaxDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

// The pointer refers into the object and is good only while that object lives unchanged. A member
// that is present but null gives a pointer to a JSON null, not nullptr, so callers can tell null
// from missing.
const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool required_string(const json& object, const char* name) {
  const json* value = member(object, name);
  return value && value->is_string();
}
// Missing is fine, but a member that is present must be a string; null is refused.
bool optional_string(const json& object, const char* name) {
  const json* value = member(object, name);
  return !value || value->is_string();
}

// A whole JSON number from 0 to 2^32-1; "48128.0" is no such number.
std::optional<uint32_t> u32_member(const json& object, const char* name) {
  const json* value = member(object, name);
  if (!value) return std::nullopt;
  // The parser stores whole numbers without a minus sign as unsigned, so 4294967295 is returned
  // while 4294967296 fails the range test instead of wrapping to 0. A number with a fraction or
  // exponent is stored as floating point and falls through to the end.
  if (value->is_number_unsigned()) {
    const auto v = value->get<uint64_t>();
    if (v <= UINT32_MAX) return static_cast<uint32_t>(v);
    return std::nullopt;
  }
  if (value->is_number_integer() && value->get<int64_t>() == 0) return 0u;  // "-0"
  return std::nullopt;
}

std::optional<runtime::EncryptedVault> vault_member(const json& document) {
  const json* object = member(document, "vault");
  if (!object || !object->is_object()) return std::nullopt;
  runtime::EncryptedVault vault;
  auto version = u32_member(*object, "version");
  auto m_cost = u32_member(*object, "m_cost");
  auto t_cost = u32_member(*object, "t_cost");
  auto p_cost = u32_member(*object, "p_cost");
  if (!version || !m_cost || !t_cost || !p_cost) return std::nullopt;
  // Only presence and type are tested here. A different kdf name or version number passes this
  // point and is left to the decryption calls in read_v2.
  if (!required_string(*object, "kdf") || !required_string(*object, "salt") || !required_string(*object, "token"))
    return std::nullopt;
  vault.version = *version;
  vault.m_cost = *m_cost;
  vault.t_cost = *t_cost;
  vault.p_cost = *p_cost;
  // Indexing a const object with a missing key is undefined in nlohmann::json, so these lookups
  // rely on the checks above.
  vault.kdf = (*object)["kdf"].get<std::string>();
  vault.salt = (*object)["salt"].get<std::string>();
  vault.token = (*object)["token"].get<std::string>();
  // Missing and null both mean a vault without a phrase; any other type that is not a string
  // invalidates the whole vault.
  if (const json* phrase = member(*object, "mnemonic_token"); phrase && !phrase->is_null()) {
    if (!phrase->is_string()) return std::nullopt;
    vault.mnemonic_token = phrase->get<std::string>();
  }
  return vault;
}

// The members both versions share besides their key material.
bool descriptive_members_valid(const json& document) {
  const json* exported_at = member(document, "exported_at");
  return required_string(document, "kind") && required_string(document, "identity_hash") &&
         required_string(document, "lxmf_hash") && optional_string(document, "display_name") &&
         optional_string(document, "status") && optional_string(document, "nickname") && exported_at &&
         exported_at->is_number();
}

// Builds the identity of `key` and checks it against a non-empty `identity_hash`.
std::expected<void, std::string> check_key(const base::SecretArray<64>& key, const json& document) {
  auto identity = rns::identity::identity_from_private_key(key);
  if (!identity) return std::unexpected("Invalid identity backup key: " + identity.error().message());
  // Relies on the caller having run descriptive_members_valid, which proves that this member
  // exists and is a string. The comparison is exact, so an upper-case hash does not match.
  const auto& claimed = document["identity_hash"].get_ref<const std::string&>();
  if (!claimed.empty() && claimed != base::to_hex(identity->hash()))
    return std::unexpected(std::string("Identity backup hash does not match private key"));
  return {};
}

BackupResult read_v2(const json& document, std::optional<std::string_view> backup_pin) {
  // Shape comes before kind and kind before PIN, so a well-formed public backup is refused as
  // public even when no PIN was given.
  if (!descriptive_members_valid(document)) return refuse(kInvalidV2);
  auto vault = vault_member(document);
  if (!vault) return refuse(kInvalidV2);
  if (document["kind"] != "private") return refuse(kPublic);
  // No PIN and a PIN of blanks both end up as an empty view and get the same refusal.
  const std::string_view pin = backup_pin ? base::trim_white_space(*backup_pin) : std::string_view();
  if (pin.empty()) return refuse(kPinRequired);

  // Every backup is written with the vault's fixed costs; a document may not make the reader
  // pay more than those (each import derives the key more than once).
  if (vault->m_cost > runtime::kVaultMemoryCost || vault->t_cost > runtime::kVaultPasses ||
      vault->p_cost > runtime::kVaultLanes)
    return refuse(kCorrupt);

  BackupResult out(std::in_place);
  auto key = runtime::decrypt_vault_key(pin, *vault);
  if (!key) return refuse(kCorrupt);
  out->key = *key;
  // There are two layers: the outer one is the failure to decrypt, the inner one is empty when the
  // vault has no phrase, which is not an error.
  auto phrase = runtime::decrypt_vault_recovery_phrase(pin, *vault);
  if (!phrase) return refuse(kCorrupt);
  if (*phrase) {
    out->phrase = **phrase;
    // The phrase has been copied into the result, so the decrypted original is wiped here.
    base::secure_zero(**phrase);
  }
  if (auto checked = check_key(out->key, document); !checked) return std::unexpected(std::move(checked.error()));
  out->format = kBackupFormatV2;
  return out;
}

BackupResult read_v1(const json& document) {
  if (!descriptive_members_valid(document) || !required_string(document, "private_key")) return refuse(kInvalidV1);
  if (document["kind"] != "private") return refuse(kPublic);
  const auto& encoded = document["private_key"].get_ref<const std::string&>();
  // Only blanks around the text are removed; a line break inside it still makes the decoding fail.
  auto bytes = base::base64_decode(base::trim_white_space(encoded));
  if (!bytes) return refuse("Invalid identity backup key data");
  // The copy below writes into a fixed array of 64 bytes, so the length must be settled first. The
  // decoded bytes are wiped on this exit as well as after the copy.
  if (bytes->size() != 64) {
    base::secure_zero(*bytes);
    return refuse("Identity backup key must be exactly 64 bytes");
  }
  BackupResult out(std::in_place);
  std::copy(bytes->begin(), bytes->end(), out->key.begin());
  base::secure_zero(*bytes);
  if (auto checked = check_key(out->key, document); !checked) return std::unexpected(std::move(checked.error()));
  out->format = kBackupFormatV1;
  return out;
}

std::string name_member(const std::optional<json>& record, const char* name) {
  if (!record || !record->is_object()) return {};
  auto it = record->find(name);
  return it != record->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::expected<DecodedImport, std::string> read_identity_backup(std::string_view text,
                                                               std::optional<std::string_view> backup_pin) {
  if (!nesting_within_limit(text)) return refuse(kInvalidJson);
  // With exceptions off, a syntax error or text after the value gives a discarded value, tested
  // next. When a member name occurs twice, the later one wins, and that includes "format".
  json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return refuse(kInvalidJson);
  if (!document.is_object() || document.empty()) return refuse(kUnsupported);
  const json* format = member(document, "format");
  if (!format || !format->is_string()) return refuse(kUnsupported);
  if (*format == kBackupFormatV2) return read_v2(document, backup_pin);
  if (*format == kBackupFormatV1) return read_v1(document);
  return refuse(kUnsupported);
}

std::expected<runtime::EncryptedVault, runtime::VaultError> seal_identity_backup(
    const std::filesystem::path& identity_dir, std::string_view backup_pin, std::span<const uint8_t, 64> key,
    const runtime::RandomSource& random) {
  // Only a plain `identity.seed` gives a phrase here; a vault or a security key keeps its own.
  auto phrase = runtime::read_recovery_phrase(identity_dir, std::nullopt);
  // A view into the phrase, so the phrase must stay alive and unwiped until create_vault has
  // returned. If no phrase could be read, the backup is sealed without one and no error is
  // reported.
  std::optional<std::string_view> carried;
  if (phrase) carried = *phrase;
  auto vault = runtime::create_vault(backup_pin, key, carried, random);
  if (phrase) base::secure_zero(*phrase);
  return vault;
}

std::optional<std::string> write_identity_backup_v2(const runtime::EncryptedVault& vault, const IdentityHashes& hashes,
                                                    const std::optional<json>& record, double exported_at) {
  // The ordered type writes members in the order they are assigned, whereas plain json would sort
  // them by name. Moving an assignment therefore changes the document's text.
  nlohmann::ordered_json sealed;
  sealed["version"] = vault.version;
  sealed["kdf"] = vault.kdf;
  sealed["m_cost"] = vault.m_cost;
  sealed["t_cost"] = vault.t_cost;
  sealed["p_cost"] = vault.p_cost;
  sealed["salt"] = vault.salt;
  sealed["token"] = vault.token;
  if (vault.mnemonic_token) sealed["mnemonic_token"] = *vault.mnemonic_token;
  nlohmann::ordered_json document;
  document["format"] = kBackupFormatV2;
  document["kind"] = "private";
  document["vault"] = std::move(sealed);
  document["identity_hash"] = hashes.identity_hash;
  document["lxmf_hash"] = hashes.lxmf_hash;
  document["display_name"] = name_member(record, "display_name");
  document["status"] = name_member(record, "status");
  document["nickname"] = name_member(record, "nickname");
  document["exported_at"] = exported_at;
  try {
    // The strict handler throws on bytes that are not valid UTF-8 rather than replacing them, and
    // the catch turns that into an empty result.
    return document.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace corvanta::commands
