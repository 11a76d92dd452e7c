#pragma once
// UTF-8 validity and trimming of text taken from outside.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// True when `s` is well-formed UTF-8: shortest forms only, no surrogates, at most U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 form of one code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// `s` without Unicode white space (the White_Space code points) at either end.
std::string_view trim_white_space(std::string_view s);
// Byte length of the white-space character at the start of `s`; 0 when there is none.
size_t leading_white_space_length(std::string_view s);

}  // namespace base
