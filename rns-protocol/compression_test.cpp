/*
 * Checks the compression pair against each other at the edges of the size limit, and checks which
 * error each kind of bad stream gives.
 */
#include "rns-protocol/compression.hpp"

#include <gtest/gtest.h>

#include "rns-crypto/crypto.hpp"

namespace rns::protocol::compression_test {
namespace {

TEST(CompressionTest, StreamsRoundTripAndBytesAfterTheEndAreIgnored) {
  // Covers no data, the largest output the limit allows, and random bytes that hardly shrink, so
  // their stream needs many input pieces.
  const base::ByteVec inputs[] = {{}, base::ByteVec(1'048'575, 'a'), rns::crypto::random_bytes(100'000)};
  for (const auto& input : inputs) {
    auto stream = bzip2_compress(input);
    auto back = bzip2_decompress(stream);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, input);
    stream.push_back(0x42);
    // The fallback vector {1} equals none of the inputs, so a failed decompression cannot pass as
    // a match.
    EXPECT_EQ(bzip2_decompress(stream).value_or(base::ByteVec{1}), input);
  }
}

TEST(CompressionTest, BombsTruncationAndGarbageFail) {
  // One byte more than the largest input above, so it hits the limit exactly.
  const auto bomb = bzip2_compress(base::ByteVec(kMaxDecompressedSize, 0));
  EXPECT_LT(bomb.size(), 100u);
  EXPECT_EQ(bzip2_decompress(bomb).error(), "decompressed data too large");

  auto stream = bzip2_compress(rns::crypto::random_bytes(20'000));
  // bzip2 decodes a block as a whole, so half of this single block yields no output and the
  // decoder runs out of input.
  const base::ByteVec truncated(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2));
  EXPECT_EQ(bzip2_decompress(truncated).error(), "decompression not finished but EOF reached");
  EXPECT_EQ(bzip2_decompress({}).error(), "decompression not finished but EOF reached");
  EXPECT_FALSE(bzip2_decompress(base::as_span("not bzip2 at all")).has_value());
}

}  // namespace
}  // namespace rns::protocol::compression_test
