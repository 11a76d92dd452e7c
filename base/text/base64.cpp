/*
 * One encoder and one decoder serve both alphabets; the public functions choose the alphabet or
 * its reverse table and deal with padding. The decoder core accepts no "=" at all, so
 * base64_decode strips valid padding first, while the base64url form passes its text straight on.
 * Both work in groups of three bytes and four characters, with the shorter tail handled apart.
 */
#include "base/text/base64.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace base {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Digit values end at 63, so this marker cannot be mistaken for one.
constexpr uint8_t kInvalid = 0xFF;

// Maps each byte to its digit value. The index is cast to uint8_t because a plain char may be
// negative.
constexpr std::array<uint8_t, 256> reverse_of(std::string_view alphabet) {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr auto kStandardReverse = reverse_of(kStandard);
constexpr auto kUrlReverse = reverse_of(kUrl);

std::string encode(ByteSpan bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 3 <= size() because size() - 3 would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += alphabet[(v >> 6) & 0x3F];
    out += alphabet[v & 0x3F];
  }
  const size_t rest = bytes.size() - i;
  // One byte makes two digits, the second ending in four zero bits: "f" (0x66) gives 25 and 32,
  // "Zg".
  if (rest == 1) {
    const uint32_t v = uint32_t{bytes[i]} << 16;
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += alphabet[(v >> 6) & 0x3F];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded text; the tail of 2 or 3 characters must leave its unused bits zero.
std::optional<ByteVec> decode_unpadded(std::string_view text, const std::array<uint8_t, 256>& reverse) {
  // A single leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  ByteVec out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  size_t held = 0;
  for (char c : text) {
    const uint8_t v = reverse[static_cast<uint8_t>(c)];
    if (v == kInvalid) return std::nullopt;
    acc = (acc << 6) | v;
    if (++held == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      held = 0;
    }
  }
  if (held == 2) {
    // Twelve bits hold one byte and four spare ones. "Zg" gives 0x660 and decodes to 0x66; "Zh"
    // gives 0x661 and is refused, or two texts would mean the same byte.
    if ((acc & 0x0F) != 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(acc >> 4));
  } else if (held == 3) {
    if ((acc & 0x03) != 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace

std::string base64_encode(ByteSpan bytes) { return encode(bytes, kStandard, true); }

std::optional<ByteVec> base64_decode(std::string_view text) {
  // Requires complete padding: "Zg=" has three characters and stops here.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // "=" inside the text, or three of them, falls to the alphabet check below.
  return decode_unpadded(text.substr(0, text.size() - padding), kStandardReverse);
}

std::string base64url_encode_unpadded(ByteSpan bytes) { return encode(bytes, kUrl, false); }

std::optional<ByteVec> base64url_decode_unpadded(std::string_view text) {
  return decode_unpadded(text, kUrlReverse);
}

}  // namespace base
