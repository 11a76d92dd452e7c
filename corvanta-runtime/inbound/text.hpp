#pragma once
// Character-level views of peer texts: fields and previews are cut by characters, not bytes,
// and names read from binaries replace what is not UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanta::runtime {

// The code points of `text`; each invalid sequence reads as U+FFFD.
std::u32string utf8_code_points(std::string_view text);
std::string utf8_encode(std::u32string_view points);
// `text` with invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
// The first `count` characters of valid UTF-8 `text`.
std::string utf8_prefix(std::string_view text, size_t count);

}  // namespace corvanta::runtime
