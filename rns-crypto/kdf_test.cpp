/*
 * Checks PBKDF2-HMAC-SHA512 against fixed outputs, then its prefix property, empty inputs and
 * refused parameters, and checks that the random filler writes fresh bytes. Both functions report
 * failure through their return value, so a result is tested for a value before it is read.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/bytes.hpp"
#include "rns-crypto/crypto.hpp"

namespace rns::crypto {
namespace {

TEST(Pbkdf2HmacSha512, KnownAnswersAndRefusedParameters) {
  struct Case {
    uint32_t iterations;
    const char* hex;
  };
  const Case cases[] = {
      {1, "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe943c08f050235d7d68b"
          "1da55e63f73b60a57fce"},
      {2, "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53cf76cab2868a39b9f7840edce4fef5a82be67335c77"
          "a6068e04112754f27ccf4e"},
      {4096, "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5143f30602641b3d55cd335988cb36b84376060ecd5"
             "32e039b742a239434af2d5"},
  };
  for (const auto& c : cases) {
    auto out = pbkdf2_hmac_sha512(base::as_span("password"), base::as_span("salt"), c.iterations, 64);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(base::to_hex(*out), c.hex) << c.iterations;
  }
  // A shorter output is the prefix of the longer one; empty password and salt are legitimate.
  auto short_out = pbkdf2_hmac_sha512(base::as_span("password"), base::as_span("salt"), 1, 20);
  ASSERT_TRUE(short_out.has_value());
  // Twenty bytes are 40 hex digits; 20 is below SHA-512's 64-byte output, so the cut falls inside
  // the first PBKDF2 block.
  EXPECT_EQ(base::to_hex(*short_out), std::string(cases[0].hex).substr(0, 40));
  EXPECT_TRUE(pbkdf2_hmac_sha512({}, {}, 1, 64).has_value());
  // Each refused call has one bad parameter, so neither check can hide the other.
  EXPECT_FALSE(pbkdf2_hmac_sha512(base::as_span("p"), base::as_span("s"), 0, 64).has_value());
  EXPECT_FALSE(pbkdf2_hmac_sha512(base::as_span("p"), base::as_span("s"), 1, 0).has_value());
}

TEST(TryRandomFill, FillsWhatItIsGiven) {
  base::ByteVec a(64), b(64);
  ASSERT_TRUE(try_random_fill(a).has_value());
  ASSERT_TRUE(try_random_fill(b).has_value());
  // Two independent 64-byte draws coincide with probability 2^-512.
  EXPECT_NE(a, b);
  EXPECT_NE(a, base::ByteVec(64));
}

}  // namespace
}  // namespace rns::crypto
