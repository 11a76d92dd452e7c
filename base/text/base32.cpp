/*
 * Converts between bytes and base32 text through a small bit accumulator. The encoder shifts in 8
 * bits and takes out 5, the decoder does the reverse, and both mask off what they have used so
 * that the accumulator stays small.
 */
#include "base/text/base32.hpp"

#include <cstdint>

namespace base {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The value of a base32 digit, -1 for anything else.
int digit_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

bool is_skipped(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '-'; }

}  // namespace

std::string base32_encode(ByteSpan bytes) {
  std::string out;
  // Eight characters per started group of five bytes: 6 bytes give (6 + 4) / 5 * 8 = 16.
  out.reserve((bytes.size() + 4) / 5 * 8);
  uint32_t acc = 0;
  int held = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    held += 8;
    while (held >= 5) {
      held -= 5;
      out += kAlphabet[(acc >> held) & 0x1F];
    }
    acc &= (1u << held) - 1;
  }
  // Fills the last digit with zero bits: "f" (01100110) gives 01100 = "M", then 110 becomes 11000
  // = "Y".
  if (held > 0) out += kAlphabet[(acc << (5 - held)) & 0x1F];
  while (out.size() % 8 != 0) out += '=';
  return out;
}

std::optional<ByteVec> base32_decode_lenient(std::string_view text) {
  ByteVec out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int held = 0;
  bool padded = false;
  for (char c : text) {
    if (is_skipped(c)) continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    const int v = digit_value(c);
    if (v < 0 || padded) return std::nullopt;
    acc = (acc << 5) | static_cast<uint32_t>(v);
    held += 5;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(acc >> held));
      acc &= (1u << held) - 1;
    }
  }
  return out;
}

}  // namespace base
