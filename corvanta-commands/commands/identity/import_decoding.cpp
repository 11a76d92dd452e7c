/*
 * Recognises the form of key material by trying the strictest signs first: exact size, then a
 * leading brace, then text length, then base32 as the last resort. Text forms go through as_key,
 * which accepts 64 decoded bytes and otherwise lets the next form have its turn.
 */
#include "corvanta-commands/commands/identity/import_decoding.hpp"

#include <algorithm>

#include "base/text/base32.hpp"
#include "base/text/base64.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-commands/commands/identity/backup.hpp"

namespace corvanta::commands {
namespace {

// The decoded bytes when they are a whole key; wipes them either way.
std::optional<DecodedImport> as_key(std::optional<base::ByteVec> bytes, const char* format) {
  if (!bytes) return std::nullopt;
  std::optional<DecodedImport> out;
  if (bytes->size() == 64) {
    out.emplace();
    std::copy(bytes->begin(), bytes->end(), out->key.begin());
    out->format = format;
  }
  base::secure_zero(*bytes);
  return out;
}

}  // namespace

std::expected<DecodedImport, std::string> decode_identity_import(base::ByteSpan material,
                                                                 std::optional<std::string_view> backup_pin) {
  // This comes before the UTF-8 check and the trimming, so 64 letters, or even 64 spaces, are
  // taken as a key.
  if (material.size() == 64) {
    std::expected<DecodedImport, std::string> out(std::in_place);
    std::copy(material.begin(), material.end(), out->key.begin());
    out->format = "raw-private-key";
    return out;
  }
  const std::string_view whole(reinterpret_cast<const char*>(material.data()), material.size());
  if (!base::is_valid_utf8(whole)) {
    return std::unexpected(std::string("Identity import must be a private identity backup or raw 64-byte key"));
  }
  const std::string_view text = base::trim_white_space(whole);
  if (text.empty()) return std::unexpected(std::string("Identity import is empty"));
  if (text.front() == '{') return read_identity_backup(text, backup_pin);
  // Only these lengths can hold 64 bytes in hexadecimal or padded base64.
  if (text.size() == 128) {
    // A text of 128 characters that is not hexadecimal goes on to base32, whose length varies with
    // its separators.
    if (auto key = as_key(base::from_hex(text), "hex-private-key")) return std::move(*key);
  }
  // 64 bytes make 21 groups of three and one byte over, so 22 groups of four characters: 88. 65
  // bytes also give 88, which is why as_key still checks the size.
  if (text.size() == 88) {
    if (auto key = as_key(base::base64_decode(text), "base64-private-key")) return std::move(*key);
  }
  if (auto key = as_key(base::base32_decode_lenient(text), "base32-private-key")) return std::move(*key);
  return std::unexpected(std::string("Identity import must contain a private identity, not a public-only identity"));
}

}  // namespace corvanta::commands
