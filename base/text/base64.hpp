#pragma once
// Base64 in its two alphabets: standard ("+", "/") with "=" padding, and base64url ("-", "_")
// without padding. Decoding is strict, so one text has exactly one meaning: a character
// outside the alphabet, misplaced or missing padding, non-zero unused bits or an impossible
// length (4n+1) are refused.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace base {

std::string base64_encode(ByteSpan bytes);
std::optional<ByteVec> base64_decode(std::string_view text);

std::string base64url_encode_unpadded(ByteSpan bytes);
std::optional<ByteVec> base64url_decode_unpadded(std::string_view text);

}  // namespace base
