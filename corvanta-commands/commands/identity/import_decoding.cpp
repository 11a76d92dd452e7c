#include "corvanta-commands/commands/identity/import_decoding.hpp"

#include <algorithm>

#include "base/text/utf8.hpp"

namespace corvanta::commands {

std::expected<DecodedImport, std::string> decode_identity_import(base::ByteSpan material,
                                                                 std::optional<std::string_view> /*backup_pin*/) {
  if (material.size() == 64) {
    std::expected<DecodedImport, std::string> out(std::in_place);
    std::copy(material.begin(), material.end(), out->key.begin());
    out->format = "raw-private-key";
    return out;
  }
  const std::string_view text(reinterpret_cast<const char*>(material.data()), material.size());
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(std::string("Identity import must be a private identity backup or raw 64-byte key"));
  }
  if (base::trim_white_space(text).empty()) return std::unexpected(std::string("Identity import is empty"));
  return std::unexpected(std::string("Identity import must contain a private identity, not a public-only identity"));
}

}  // namespace corvanta::commands
