#include "lxmf-core/stamp.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"

namespace lxmf {
namespace stamp_test {

ByteVec material() {
  auto h = rns::crypto::full_hash(base::as_span("stamp material"));
  return ByteVec(h.begin(), h.end());
}

TEST(StampWorkblock, RoundsAreHkdfSaltedWithMsgpackIndex) {
  ByteVec m = material();
  ByteVec wb = stamp_workblock(m, 300);
  ASSERT_EQ(wb.size(), 300u * 256);
  // Indices 5, 200 and 299 take the fixint, uint8 and uint16 encodings.
  struct Case {
    uint32_t index;
    ByteVec encoding;
  };
  for (const Case& c : {Case{5, {0x05}}, Case{200, {0xCC, 0xC8}}, Case{299, {0xCD, 0x01, 0x2B}}}) {
    base::Hash32 salt = rns::crypto::full_hash_parts({m, c.encoding});
    auto block = rns::crypto::hkdf(256, m, ByteSpan(salt), std::nullopt);
    ASSERT_TRUE(block);
    EXPECT_EQ(ByteVec(wb.begin() + c.index * 256, wb.begin() + (c.index + 1) * 256), *block) << c.index;
  }
}

TEST(StampValue, CountsLeadingZeroBits) {
  base::Hash32 digest{};
  EXPECT_EQ(leading_zero_bits(digest), 256u);
  digest[0] = 0x01;
  EXPECT_EQ(leading_zero_bits(digest), 7u);
  digest[0] = 0x80;
  EXPECT_EQ(leading_zero_bits(digest), 0u);
  digest[0] = 0;
  digest[2] = 0x10;
  EXPECT_EQ(leading_zero_bits(digest), 19u);
}

TEST(StampHasher, MatchesHashOfWholeInput) {
  // 20 rounds leave no remainder over 64-byte blocks; 3 rounds leave 768 % 64 = 0 as well,
  // so also try an odd-length workblock.
  for (size_t len : {size_t{5120}, size_t{100}, size_t{0}}) {
    ByteVec wb(len, 0xA5);
    StampHasher hasher(wb);
    for (int i = 0; i < 50; ++i) {
      ByteVec stamp = rns::crypto::random_bytes(32);
      ASSERT_EQ(hasher.value(stamp), stamp_value(wb, stamp));
    }
  }
}

TEST(GenerateStamp, FoundStampVerifiesWithValueFunction) {
  ByteVec m = material();
  for (unsigned threads : {1u, 4u}) {
    auto found = generate_stamp(m, 10, kNetworkStampRounds, threads);
    ASSERT_TRUE(found);
    ByteVec wb = stamp_workblock(m, kNetworkStampRounds);
    EXPECT_EQ(stamp_value(wb, found->stamp), found->value);
    EXPECT_GE(found->value, 10u);
    EXPECT_TRUE(stamp_valid(wb, found->stamp, 10));
  }
}

TEST(GenerateStamp, CostZeroGivesZeroStampAndHighCostsNothingAtOnce) {
  auto zero = generate_stamp(material(), 0, kMessageStampRounds);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, FoundStamp{});

  // Refused without a search: one that ran out of attempts would say so. (How fast the
  // refusal is, bench/stamp_bench measures.)
  base::log::Capture logs;
  for (uint8_t cost : {uint8_t{kMaxSearchableCost + 1}, uint8_t{255}}) {
    EXPECT_FALSE(generate_stamp(material(), cost, kMessageStampRounds)) << int(cost);
  }
  EXPECT_TRUE(logs.records().empty());
}

TEST(SearchStamp, StopsAtAttemptBudget) {
  StampHasher hasher(stamp_workblock(material(), 1));
  // 2,500 candidates cannot reach 40 bits; the budget ends the search.
  EXPECT_FALSE(search_stamp(hasher, 40, 2500, 3));
}

TEST(BackgroundStampSearch, FindsStamp) {
  BackgroundStampSearch search(material(), kNetworkStampRounds, 8, 2);
  auto found = search.wait();
  ASSERT_TRUE(found);
  EXPECT_EQ(stamp_value(stamp_workblock(material(), kNetworkStampRounds), found->stamp), found->value);
}

TEST(BackgroundStampSearch, CancelEndsASearchThatCouldNotFinish) {
  // Whether the cancel lands before the workers start or between their batches, the search
  // ends. (How soon, bench/stamp_bench measures.)
  for (unsigned threads : {1u, 2u}) {
    BackgroundStampSearch search(material(), kNetworkStampRounds, kMaxSearchableCost, threads);
    search.cancel();
    EXPECT_FALSE(search.wait()) << threads << " threads";
  }
}

TEST(SearchStamp, CancelledSearchTriesNoFurtherBatch) {
  // Cost 1 is met by every other candidate, so only a search that tries none finds nothing.
  StampHasher hasher(stamp_workblock(material(), 1));
  const std::atomic<bool> cancelled{true};
  for (unsigned threads : {1u, 2u}) EXPECT_FALSE(search_stamp(hasher, 1, 0, threads, &cancelled)) << threads;
}

TEST(TicketStamp, IsTruncatedHashOfTicketAndMessageId) {
  ByteVec ticket(16, 0x11);
  ByteVec id(32, 0x22);
  auto digest = rns::crypto::full_hash_parts({ticket, id});
  auto stamp = ticket_stamp(ticket, id);
  EXPECT_TRUE(std::equal(stamp.begin(), stamp.end(), digest.begin()));
}

TEST(NetworkStamper, GeneratesValuesAndValidates) {
  NetworkStamper stamper(0, 2);
  ByteVec m = material();
  EXPECT_EQ(stamper.generate(m, 0), ByteVec(32, 0));

  auto stamp = stamper.generate(m, 8);
  ASSERT_TRUE(stamp);
  ASSERT_EQ(stamp->size(), 32u);
  uint8_t value = stamper.value(m, *stamp);
  EXPECT_GE(value, 8);
  EXPECT_EQ(value, std::min(255u, stamp_value(stamp_workblock(m, 20), *stamp)));
  EXPECT_TRUE(stamper.validate(m, *stamp, 8));
  EXPECT_EQ(stamper.validate(m, *stamp, value + 1), false);

  ByteVec short_stamp(16, 0);
  EXPECT_EQ(stamper.value(m, short_stamp), 0);
  EXPECT_FALSE(stamper.validate(m, short_stamp, 1));
  EXPECT_TRUE(stamper.validate(m, short_stamp, 0));
}

TEST(NetworkStamper, GivesUpAfterMaxTries) {
  NetworkStamper stamper(1000, 1);
  EXPECT_FALSE(stamper.generate(material(), 50));
}

}  // namespace stamp_test
}  // namespace lxmf
