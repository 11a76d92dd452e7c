/*
 * Validates UTF-8, trims Unicode white space and encodes single code points. Validation decodes
 * each sequence and then judges the resulting code point. Trimming repeatedly asks for the byte
 * length of one space at either end until the answer is 0, and returns a view into the caller's
 * text, so that text must outlive the result.
 */
#include "base/text/utf8.hpp"

#include <array>

#include <cstddef>
#include <cstdint>

namespace base {

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      // A continuation byte in lead position, or a lead of 0xF8 and above.
      return false;
    }
    // Keeps s[i + k] below in range: a three-byte lead with only two bytes left gives 2 <= 2 and
    // is refused.
    if (s.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
    // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 decodes to
    // 0xD800, a surrogate.
    if (cp < kMinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}


namespace {

// The White_Space code points, as UTF-8.
constexpr std::array<std::string_view, 25> kUnicodeSpaces = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F",
    "\u205F", "\u3000"};

// Of the White_Space code points only these are ASCII; every other starts with a byte >= 0x80.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

size_t trailing_space_length(std::string_view s) {
  // In UTF-8 a byte below 0x80 is a whole character, so the table scan is needed only for other
  // endings. Empty input matches no entry and gives 0.
  if (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80) return ascii_space(s.back()) ? 1 : 0;
  for (auto space : kUnicodeSpaces) {
    if (s.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

size_t leading_white_space_length(std::string_view s) {
  if (!s.empty() && static_cast<unsigned char>(s.front()) < 0x80) return ascii_space(s.front()) ? 1 : 0;
  for (auto space : kUnicodeSpaces) {
    if (s.starts_with(space)) return space.size();
  }
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  while (size_t n = leading_white_space_length(s)) s.remove_prefix(n);
  while (size_t n = trailing_space_length(s)) s.remove_suffix(n);
  return s;
}

// The lead byte carries the length mark and the top bits, each later byte six more: U+20AC becomes
// E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace base
