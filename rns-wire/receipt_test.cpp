/*
 * Runs the receipt functions on a manual clock, so that round-trip times are exact and do not
 * depend on the machine.
 */
#include "rns-wire/receipt.hpp"

#include <gtest/gtest.h>

namespace rns::wire {
namespace receipt_test {

using namespace std::chrono_literals;

class ReceiptTest : public ::testing::Test {
 protected:
  ReceiptTest() {
    // Bytes 1 to 32 all differ, so a truncated hash taken from anywhere but the front would not
    // match.
    for (size_t i = 0; i < hash_.size(); ++i) hash_[i] = static_cast<uint8_t>(i + 1);
    receipt_ = make_receipt(hash_, clock_.now_mono(), 180s);
  }

  base::ManualClock clock_;
  base::Hash32 hash_{};
  PacketReceipt receipt_;
};

TEST_F(ReceiptTest, NewReceiptIsSentWithTruncatedHash) {
  EXPECT_EQ(receipt_.status, ReceiptStatus::Sent);
  EXPECT_EQ(receipt_.hash, hash_);
  EXPECT_TRUE(std::equal(receipt_.truncated_hash.begin(), receipt_.truncated_hash.end(), hash_.begin()));
  EXPECT_EQ(receipt_.timeout, base::MonoDuration(180s));
  EXPECT_FALSE(receipt_.concluded_at.has_value());
  EXPECT_FALSE(receipt_rtt(receipt_).has_value());
}

TEST_F(ReceiptTest, DeliveryConcludesAndRunsCallbackOnce) {
  int calls = 0;
  receipt_.delivery_callback = [&](PacketReceipt& r) {
    ++calls;
    EXPECT_EQ(r.status, ReceiptStatus::Delivered);
    EXPECT_FALSE(r.delivery_callback);  // already taken out
  };
  clock_.advance(250ms);
  receipt_mark_delivered(receipt_, clock_);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(receipt_.status, ReceiptStatus::Delivered);
  EXPECT_EQ(receipt_rtt(receipt_), base::MonoDuration(250ms));

  // The second call finds the callback slot empty, so the count stays at 1.
  receipt_mark_delivered(receipt_, clock_);
  EXPECT_EQ(calls, 1);
}

TEST_F(ReceiptTest, CallbackMarkingAgainDoesNotRecurse) {
  int calls = 0;
  // If the slot were cleared after the call instead of before it, this callback would call itself
  // without end.
  receipt_.delivery_callback = [&](PacketReceipt& r) {
    ++calls;
    receipt_mark_delivered(r, clock_);
  };
  receipt_mark_delivered(receipt_, clock_);
  EXPECT_EQ(calls, 1);
}

TEST_F(ReceiptTest, RttIsNeverNegative) {
  // The difference is -5 ms, which receipt_rtt raises to zero.
  receipt_.concluded_at = receipt_.sent_at - 5ms;
  EXPECT_EQ(receipt_rtt(receipt_), base::MonoDuration::zero());
}

}  // namespace receipt_test
}  // namespace rns::wire
