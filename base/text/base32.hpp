#pragma once
// RFC 4648 base32 ("A"-"Z", "2"-"7"). The encoder writes the canonical padded text; the decoder
// reads what people paste: either letter case, blanks and "-" between groups, padding or not.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace base {

// Upper case, "=" padded to a multiple of eight characters, no line breaks.
std::string base32_encode(ByteSpan bytes);

// Letters of either case and "2"-"7"; tab, line feed, form feed, carriage return, space and "-"
// are skipped anywhere; "=" may only end the text (any number of them). Bits left over after
// the last whole byte are dropped. Nothing for any other text.
std::optional<ByteVec> base32_decode_lenient(std::string_view text);

}  // namespace base
