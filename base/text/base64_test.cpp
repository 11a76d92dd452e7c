/*
 * Checks the standard and base64url functions side by side: known vectors, texts that must be
 * refused, and random round trips. The refusal table matters most for the strict decoder, since
 * round trips only feed it text that the encoder wrote.
 */
#include "base/text/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace base {
namespace {

ByteVec bytes_of(std::string_view text) { return ByteVec(text.begin(), text.end()); }

TEST(Base64, EncodesTheKnownVectorsOfBothAlphabets) {
  struct Case {
    std::string_view plain, standard, url;
  };
  // The last case yields digits 62, 63, 62, 63, the two values on which the alphabets differ.
  for (const Case& c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"},
                        Case{"foo", "Zm9v", "Zm9v"}, Case{"foob", "Zm9vYg==", "Zm9vYg"},
                        Case{"\xfb\xff\xbf", "+/+/", "-_-_"}}) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(bytes_of(c.plain)), c.standard);
    EXPECT_EQ(base64url_encode_unpadded(bytes_of(c.plain)), c.url);
    EXPECT_EQ(base64_decode(c.standard), bytes_of(c.plain));
    EXPECT_EQ(base64url_decode_unpadded(c.url), bytes_of(c.plain));
  }
}

TEST(Base64, RefusesEveryTextThatIsNotTheOneEncodingOfItsBytes) {
  struct Case {
    std::string_view text;
    bool url;
  };
  // Wrong padding, unused bits set, 4n+1 lengths, foreign alphabets, blanks.
  for (const Case& c : {
           // "Zh==" and "Zm9=" are well padded but leave a spare bit set: "9" is 61, binary
           // 111101, and its low two bits must be zero.
           Case{"Zg=", false},  Case{"Zg", false},   Case{"Z===", false}, Case{"Zg==Zg==", false},
           Case{"Zh==", false}, Case{"Zm9=", false}, Case{"Zm-v", false}, Case{"Zm9v\n", false},
           Case{"Zm9", false},  Case{"Zg==", true},  Case{"Z", true},     Case{"Zm9vY", true},
           Case{"Zh", true},    Case{"Zm+v", true},  Case{"Zm 9v", true},
       }) {
    SCOPED_TRACE(std::string(c.text) + (c.url ? " url" : " standard"));
    EXPECT_FALSE(c.url ? base64url_decode_unpadded(c.text) : base64_decode(c.text));
  }
}

TEST(Base64, RandomBytesRoundTripInBothAlphabets) {
  std::mt19937 rng(7);
  // Lengths 0 to 69 cover all three tail sizes many times over.
  for (size_t length = 0; length < 70; ++length) {
    ByteVec bytes(length);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    EXPECT_EQ(base64url_decode_unpadded(base64url_encode_unpadded(bytes)), bytes);
  }
}

}  // namespace
}  // namespace base
