#include "rns-crypto/siphash.hpp"

#include <gtest/gtest.h>

namespace rns::crypto {
namespace {

// The value CPython's own SipHash-1-3 gives bytes 00..0e under a zero key (PYTHONHASHSEED=0).
TEST(SiphashTest, MatchesAnIndependentImplementation) {
  base::ByteVec message(15);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(siphash13_zero_key(message), 0xf30eb725bb91c9eaULL);
  EXPECT_NE(siphash13_zero_key({}), siphash13_zero_key(message));
}

}  // namespace
}  // namespace rns::crypto
