/*
 * Converts between UTF-8 bytes and code points, turning damaged input into U+FFFD instead of
 * failing. One helper reads a sequence and moves an index past it; the decoder and the prefix cut
 * both step with it, so they agree on where a character ends.
 */
#include "corvanta-runtime/inbound/text.hpp"

#include <cstdint>

#include "base/text/utf8.hpp"

namespace corvanta::runtime {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one sequence at `i`, moving `i` past it (one byte for an invalid one).
char32_t next_point(std::string_view s, size_t& i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are refused here. C3 A9 gives 0xE9 and
  // passes; C0 80 gives 0, below its minimum of 0x80, so each of its two bytes becomes a U+FFFD of
  // its own.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

}  // namespace

std::u32string utf8_code_points(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) out.push_back(next_point(text, i));
  return out;
}

std::string utf8_encode(std::u32string_view points) {
  std::string out;
  for (char32_t cp : points) base::append_utf8(out, cp);
  return out;
}

std::string utf8_lossy(std::string_view text) { return utf8_encode(utf8_code_points(text)); }

// Cuts the original bytes without re-encoding them; a count past the end returns the whole text.
std::string utf8_prefix(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < text.size(); ++n) next_point(text, i);
  return std::string(text.substr(0, i));
}

}  // namespace corvanta::runtime
