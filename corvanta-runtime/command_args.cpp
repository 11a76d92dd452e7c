#include "corvanta-runtime/command_args.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "base/text/utf8.hpp"

namespace corvanta::runtime {
namespace {

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string truncate_trimmed(std::string_view text, size_t max_chars) {
  // A character starts at every byte that is not a continuation byte.
  size_t chars = 0;
  size_t end = 0;
  for (; end < text.size(); ++end) {
    if ((static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) break;
    ++chars;
  }
  return std::string(base::trim_white_space(text.substr(0, end)));
}

std::expected<std::string, std::string> sanitize_display_name(std::string_view text) {
  std::string without_nul;
  without_nul.reserve(text.size());
  for (char c : text) {
    if (c != '\0') without_nul.push_back(c);
  }
  std::string name(base::trim_white_space(without_nul));
  if (name.size() > kDisplayNameMaxBytes) {
    return std::unexpected("Display name must be " + std::to_string(kDisplayNameMaxBytes) + " UTF-8 bytes or less");
  }
  return name;
}

bool is_hex_len_between(std::string_view text, size_t min, size_t max) {
  return text.size() >= min && text.size() <= max && std::all_of(text.begin(), text.end(), is_hex_digit);
}

std::optional<base::Hash16> parse_hash_hex16(std::string_view text) {
  if (!is_hex_len_between(text, 32, 32)) return std::nullopt;
  const auto bytes = base::from_hex(text);
  if (!bytes) return std::nullopt;
  base::Hash16 hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

std::optional<std::string> user_hash_text(std::string_view text, size_t min, size_t max) {
  std::string hash = truncate_trimmed(text, kHashArgumentChars);
  if (!is_hex_len_between(hash, min, max)) return std::nullopt;
  std::transform(hash.begin(), hash.end(), hash.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return hash;
}

}  // namespace corvanta::runtime
