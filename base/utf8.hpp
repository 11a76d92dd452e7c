#pragma once
// UTF-8 validity of text taken from outside.

#include <string_view>

namespace base {

// True when `s` is well-formed UTF-8: shortest forms only, no surrogates, at most U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace base
