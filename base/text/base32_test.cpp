/*
 * Tests the base32 pair from four sides: fixed vectors in both directions, a table of pasted or
 * malformed texts for the decoder, random round trips, and a comparison with the coreutils
 * command. A round trip alone would miss a mistake that encoder and decoder share, which the
 * vectors and the external command can show. The last test needs a shell with base32 on its path
 * and a writable temporary directory.
 */
#include "base/text/base32.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace base {
namespace {

ByteVec base32_bytes(std::string_view text) { return ByteVec(text.begin(), text.end()); }

TEST(Base32, EncodesTheRfcVectorsAndDecodesThemBack) {
  struct Case {
    std::string_view plain, text;
  };
  // Lengths 0 to 6 reach each possible remainder modulo five, and so each padding length: 0, 6, 4,
  // 3 and 1.
  for (const Case& c : {Case{"", ""}, Case{"f", "MY======"}, Case{"fo", "MZXQ===="}, Case{"foo", "MZXW6==="},
                        Case{"foob", "MZXW6YQ="}, Case{"fooba", "MZXW6YTB"}, Case{"foobar", "MZXW6YTBOI======"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base32_encode(base32_bytes(c.plain)), c.text);
    EXPECT_EQ(base32_decode_lenient(c.text), base32_bytes(c.plain));
  }
}

TEST(Base32, LenientDecoderTakesPastedFormsAndRefusesMisplacedOrForeignCharacters) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> plain;
  };
  for (const Case& c : {
           Case{"mzxw6ytboi", "foobar"},              // lower case, no padding; 2 leftover bits dropped
           Case{"MZXW-6YTB OI\r\n\t\f", "foobar"},    // separators anywhere
           Case{"MZXW6YTBOI==========", "foobar"},    // any number of "=" at the end
           Case{"MZXW6YTBOI== ==-\n", "foobar"},      // blanks between the padding too
           Case{"MY======MZ", std::nullopt},          // a digit after "="
           Case{"MZXW6YTB0I", std::nullopt},          // "0", "1", "8", "9" are not base32
           Case{"MZXW1", std::nullopt},
           Case{"MZ8W", std::nullopt},
           Case{"MZ9W", std::nullopt},
           Case{"MZ_W", std::nullopt},
           Case{"MZXW\v", std::nullopt},              // vertical tab is not among the skipped blanks
           Case{"M", ""},                             // five bits make no byte
       }) {
    SCOPED_TRACE(c.text);
    const auto decoded = base32_decode_lenient(c.text);
    // An empty plain text is still a success: "M" must decode to an empty vector, not to nullopt.
    if (c.plain) {
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, base32_bytes(*c.plain));
    } else {
      EXPECT_FALSE(decoded);
    }
  }
}

TEST(Base32, RandomBytesRoundTrip) {
  // The fixed seed makes a failing length repeat with the same bytes.
  std::mt19937 rng(89);
  for (size_t n = 0; n < 80; ++n) {
    ByteVec bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const std::string text = base32_encode(bytes);
    EXPECT_EQ(text.size() % 8, 0u);
    EXPECT_EQ(base32_decode_lenient(text), bytes);
  }
}

// coreutils' base32 is an independent encoder of the same RFC.
TEST(Base32, MatchesCoreutilsForAKey) {
  std::mt19937 rng(64);
  ByteVec key(64);
  for (auto& b : key) b = static_cast<uint8_t>(rng());
  const auto path = std::filesystem::temp_directory_path() / ("base32_key_" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), 64);
  // Without "-w 0" the command would break its output into lines, and 104 characters would no
  // longer match.
  const std::string command = "base32 -w 0 '" + path.string() + "'";
  std::string out;
  // If the command cannot run, out stays empty and the final comparison fails.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    ::pclose(pipe);
  }
  std::filesystem::remove(path);
  const std::string ours = base32_encode(key);
  // 64 bytes are 12 full groups (96 characters) plus 4 bytes, which take 7 digits and one "=": 104
  // in all, with the padding at index 103.
  EXPECT_EQ(ours.size(), 104u);
  EXPECT_EQ(ours.back(), '=');
  EXPECT_EQ(ours.find('='), 103u);
  EXPECT_EQ(out, ours);
}

}  // namespace
}  // namespace base
