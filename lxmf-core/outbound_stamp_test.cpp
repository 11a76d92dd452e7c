/*
 * Checks how a stamp is chosen and stored on the message, when a recorded cost expires, and what
 * happens when two deferred messages share an id. The stamp tests start from one message with a
 * fixed id and then set ticket, cost and stamp to reach each branch.
 */
#include "lxmf-core/outbound_stamp.hpp"

#include <gtest/gtest.h>

#include "lxmf-core/stamp.hpp"
#include "rns-crypto/crypto.hpp"

namespace lxmf::outbound_stamp_test {
namespace {

Hash16 hash16(uint8_t fill) {
  Hash16 h;
  h.fill(fill);
  return h;
}

LxmfMessage message_with_id() {
  LxmfMessage m = new_lxmf_message(hash16(1), hash16(2), "t", "c", DeliveryMethod::Direct);
  Hash32 id;
  id.fill(0x3C);
  m.hash = id;
  m.message_id = id;
  return m;
}

TEST(GenerateOutboundStamp, TicketWinsOverCostAndReplacesStamp) {
  LxmfMessage m = message_with_id();
  m.ticket.emplace();
  m.ticket->fill(0x77);
  m.stamp_cost = 40;  // a search at this cost would not finish in a test
  m.stamp = ByteVec(32, 0xEE);
  auto stamp = generate_outbound_stamp(m);
  // The expected ticket stamp is the first 16 bytes of the hash over the ticket followed by the
  // message id, so it is half as long as the 32-byte stamp it replaces.
  const Hash32 digest = rns::crypto::full_hash_parts({*m.ticket, *m.message_id});
  const ByteVec expected(digest.begin(), digest.begin() + 16);
  EXPECT_EQ(stamp, expected);
  EXPECT_EQ(m.stamp, expected);
  // 256 does not fit in a uint8_t, which is why the value field is wider than the cost.
  EXPECT_EQ(m.stamp_value, 256);
}

TEST(GenerateOutboundStamp, CostCases) {
  struct Case {
    std::string name;
    bool has_id;
    std::optional<uint8_t> cost;
    std::optional<ByteVec> existing_stamp;
    bool expect_stamp;
  };
  // Cost 40 in the first row shows that an existing stamp returns before any search. The last row
  // has a stamp but no cost, so nothing is returned although the stamp is there.
  const std::vector<Case> cases = {
      {"existing stamp kept", true, 40, ByteVec(32, 0xAB), true},
      {"no id", false, 1, std::nullopt, false},
      {"neither ticket nor cost", true, std::nullopt, ByteVec(32, 0xAB), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LxmfMessage m = message_with_id();
    if (!c.has_id) m.message_id.reset();
    m.stamp_cost = c.cost;
    m.stamp = c.existing_stamp;
    // A value set beforehand makes the reset in the row without a cost visible.
    m.stamp_value = 9;
    auto stamp = generate_outbound_stamp(m);
    EXPECT_EQ(stamp.has_value(), c.expect_stamp);
    if (c.expect_stamp) {
      EXPECT_EQ(stamp, c.existing_stamp);
    }
    if (!c.cost) {
      EXPECT_FALSE(m.stamp_value);
    }
  }
}

TEST(GenerateOutboundStamp, SearchesAtCostOverMessageId) {
  LxmfMessage m = message_with_id();
  m.stamp_cost = 3;
  auto stamp = generate_outbound_stamp(m);
  ASSERT_TRUE(stamp);
  ASSERT_EQ(stamp->size(), 32u);
  EXPECT_EQ(m.stamp, stamp);
  // The value is worked out again from the id and the returned stamp, so the test does not rely on
  // what the function stored.
  const unsigned value = stamp_value(stamp_workblock(*m.message_id, kMessageStampRounds), *stamp);
  EXPECT_GE(value, 3u);
  EXPECT_EQ(m.stamp_value, value);
}

TEST(OutboundStampCost, ExpiresAfter45Days) {
  const double now = 1'700'000'000.0;
  StampCostMap costs;
  // Exactly 45 days old counts as expired, and one second younger is still valid.
  record_outbound_stamp_cost(costs, hash16(1), 9, now - 3'888'000.0);
  record_outbound_stamp_cost(costs, hash16(2), 9, now - 3'887'999.0);
  // A recorded cost of 0 must come back as 0, distinct from having no entry.
  record_outbound_stamp_cost(costs, hash16(3), 0, now);
  record_outbound_stamp_cost(costs, hash16(4), 5, now - 3'888'000.0);
  record_outbound_stamp_cost(costs, hash16(4), 6, now);  // replaces
  struct Case {
    uint8_t destination;
    std::optional<uint8_t> expected;
  };
  for (const Case& c : {Case{1, std::nullopt}, Case{2, 9}, Case{3, 0}, Case{4, 6}, Case{5, std::nullopt}}) {
    SCOPED_TRACE(int(c.destination));
    EXPECT_EQ(outbound_stamp_cost(costs, hash16(c.destination), now), c.expected);
  }
}

TEST(DeferStampToWorker, LaterMessageReplacesEarlierWithSameId) {
  AwaitingStampMap awaiting;
  LxmfMessage first = message_with_id();
  first.content = "first";
  LxmfMessage second = message_with_id();
  second.content = "second";
  EXPECT_FALSE(defer_stamp_to_worker(awaiting, *first.message_id, first));
  auto replaced = defer_stamp_to_worker(awaiting, *second.message_id, second);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->content, "first");
  ASSERT_EQ(awaiting.size(), 1u);
  EXPECT_EQ(awaiting.begin()->second.content, "second");
  EXPECT_EQ(awaiting.begin()->second.state, kMessageStateOutbound);
}

}  // namespace
}  // namespace lxmf::outbound_stamp_test
