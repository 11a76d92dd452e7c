// Trimming Unicode white space: ASCII and multi-byte spaces at either end, nothing else.

#include "base/text/utf8.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceKindAtTheEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const std::vector<Case> cases = {
      {" \t\r\n\v\fa b\f\v\n\r\t ", "a b"},
      {"\u0085\u3000x\u00A0y\u2029\u202F", "x\u00A0y"},
      {"\u00E9 \u00E9", "\u00E9 \u00E9"},  // letters outside ASCII are no space
      {"\x1C" "a\x1F", "\x1C" "a\x1F"},      // ASCII separators are not White_Space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
  EXPECT_EQ(leading_white_space_length("\u3000a"), 3u);
  EXPECT_EQ(leading_white_space_length("\ta"), 1u);
  EXPECT_EQ(leading_white_space_length("a "), 0u);
}

}  // namespace
}  // namespace base
