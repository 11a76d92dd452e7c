#pragma once
// Key material brought to an identity command, turned into the 64-byte private key.
//
//   auto decoded = decode_identity_import(material, std::nullopt);
//   if (!decoded) return std::unexpected(app_error_bad_request(decoded.error()));

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace corvanta::commands {

struct DecodedImport {
  base::SecretArray<64> key;  // X25519 private key, then Ed25519 seed
  std::optional<std::string> phrase;
  std::string format;  // "raw-private-key", ...
};

// Tried in order, the first match wins: exactly 64 bytes, whatever they hold ("raw-private-key");
// a backup document, text starting with "{" (its own label and messages); the key as 128
// hexadecimal digits ("hex-private-key"), as standard base64 ("base64-private-key") or as
// base32 ("base32-private-key"). Refusals: not UTF-8 "Identity import must be a private
// identity backup or raw 64-byte key", blank "Identity import is empty", any other text
// "Identity import must contain a private identity, not a public-only identity". Touches no
// file; a backup costs Argon2id runs, so call it off the runtime's workers.
std::expected<DecodedImport, std::string> decode_identity_import(base::ByteSpan material,
                                                                 std::optional<std::string_view> backup_pin);

}  // namespace corvanta::commands
