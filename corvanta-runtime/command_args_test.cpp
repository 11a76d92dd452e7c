#include "corvanta-runtime/command_args.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/temp_dir_testing.hpp"
#include "corvanta-runtime/files_dir.hpp"

namespace corvanta::runtime::command_args_test {
namespace {

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TruncateTrimmed, CutsCharactersFirstThenTrimsUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  for (const Case& c : {
           Case{"  abcdef", 4, "ab"},
           Case{"ab", 64, "ab"},
           Case{repeat("\u00e9", 70), 64, repeat("\u00e9", 64)},
           Case{"\u3000\u00a0name\u2029\t", 64, "name"},
           Case{"x\U0001F600y", 2, "x\U0001F600"},
           Case{"   ", 2, ""},
           Case{"", 0, ""},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(truncate_trimmed(c.text, c.max), c.expected);
  }
}

TEST(SanitizeDisplayName, DropsNulsTrimsAndMeasuresBytesAfterwards) {
  const std::string refused = "Display name must be 128 UTF-8 bytes or less";
  struct Case {
    std::string text;
    std::optional<std::string> expected;  // nothing: refused
  };
  const std::string nul_inside("An\0a", 4);
  const std::string nuls_around = std::string("\0 ", 2) + repeat("n", 128) + std::string(" \0\0", 3);
  for (const Case& c : {
           Case{nul_inside, "Ana"},
           Case{repeat("a", 129), std::nullopt},
           Case{repeat("\u00e9", 64), repeat("\u00e9", 64)},  // 128 bytes
           Case{repeat("\u00e9", 64) + "x", std::nullopt},
           Case{"\u3000 \t" + repeat("b", 128) + "\u00a0\n", repeat("b", 128)},
           Case{nuls_around, repeat("n", 128)},
           Case{"", ""},
           Case{" \u2003 ", ""},
           Case{"a\x01\x1f b", "a\x01\x1f b"},  // other control characters stay
           Case{"\xff\xfe name", "\xff\xfe name"},  // invalid UTF-8 is not this helper's concern
           Case{repeat("x", 65536), std::nullopt},
       }) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto cleaned = sanitize_display_name(c.text);
    if (c.expected) {
      ASSERT_TRUE(cleaned.has_value()) << cleaned.error();
      EXPECT_EQ(*cleaned, *c.expected);
    } else {
      ASSERT_FALSE(cleaned.has_value());
      EXPECT_EQ(cleaned.error(), refused);
    }
  }
}

TEST(HexArguments, LengthsCaseAndForeignCharacters) {
  EXPECT_TRUE(is_hex_len_between(repeat("AB", 16), 32, 32));
  EXPECT_FALSE(is_hex_len_between(repeat("a", 31), 32, 32));
  EXPECT_FALSE(is_hex_len_between(repeat("a", 31) + "g", 32, 32));
  EXPECT_FALSE(is_hex_len_between("", 16, 64));

  const auto lower = parse_hash_hex16("00112233445566778899aabbccddeeff");
  ASSERT_TRUE(lower);
  EXPECT_EQ((*lower)[15], 0xff);
  EXPECT_EQ(parse_hash_hex16("00112233445566778899AABBCCDDEEFF"), lower);
  for (std::string bad : {repeat("a", 31), repeat("a", 33), repeat("a", 31) + "g", repeat("a", 31) + " "}) {
    EXPECT_FALSE(parse_hash_hex16(bad)) << bad;
  }
}

TEST(UserHashText, IsCutTrimmedCheckedAndFoldedToLowerCase) {
  EXPECT_EQ(user_hash_text("  A1B2C3D4E5F60718\n", 16, 64), "a1b2c3d4e5f60718");
  EXPECT_FALSE(user_hash_text(repeat("a", 15), 16, 64));
  EXPECT_TRUE(user_hash_text(repeat("a", 64), 16, 64));
  EXPECT_FALSE(user_hash_text(repeat("a", 65), 16, 64));
  EXPECT_FALSE(user_hash_text(repeat("a", 130), 16, 64));
  EXPECT_EQ(user_hash_text(repeat("a", 130), 16, 128), repeat("a", 128)) << "cut before the check";
  EXPECT_FALSE(user_hash_text("a1b2c3d4 e5f60718", 16, 64));
}

TEST(FilesDir, CreatesMissingFoldersOwnerOnlyAndLeavesExistingOnes) {
  base::TempDir dir("files_dir");
  const auto data = dir.path() / "data";
  const auto files = files_dir(data);
  EXPECT_EQ(files, data / "files");
  for (const auto& made : {data, files}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  ASSERT_EQ(::chmod(files.c_str(), 0755), 0);
  files_dir(data);
  struct stat st {};
  ASSERT_EQ(::stat(files.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace
}  // namespace corvanta::runtime::command_args_test
