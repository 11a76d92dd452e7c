/*
 * Checks that the receipt table keeps filing order and its size limit through inserts, refiling,
 * extraction and erasure. The helpers use one fill byte for both key and hash, so the order can be
 * read back from the receipts alone.
 */
#include "rns-transport/actor/receipt_table.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "rns-transport/actor/actor_testing.hpp"

namespace rns::transport {
namespace receipt_table_test {

using testing::hash16;
using testing::hash32;

// The keys' fill bytes, oldest first.
std::vector<uint8_t> fills(ReceiptTable& table) {
  std::vector<uint8_t> out;
  table.for_each([&](wire::PacketReceipt& receipt) { out.push_back(receipt.hash[0]); });
  return out;
}

void file(ReceiptTable& table, uint8_t fill, int* callbacks = nullptr) {
  wire::PacketReceipt receipt = wire::make_receipt(hash32(fill), base::MonoInstant{}, std::nullopt);
  // Both callbacks raise the same counter, so a call of either kind on eviction would show.
  if (callbacks) {
    receipt.timeout_callback = [callbacks](wire::PacketReceipt&) { ++*callbacks; };
    receipt.delivery_callback = [callbacks](wire::PacketReceipt&) { ++*callbacks; };
  }
  table.insert_or_assign(hash16(fill), std::move(receipt));
}

TEST(ReceiptTable, AFullTableDropsItsOldestAtEachInsertWithoutCallbacks) {
  ReceiptTable table(3);
  int callbacks = 0;
  // With three places, filing 4 pushes out 1 and filing 5 pushes out 2.
  for (uint8_t fill : {1, 2, 3, 4, 5}) file(table, fill, &callbacks);
  EXPECT_EQ(fills(table), (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_FALSE(table.contains(hash16(1)));
  EXPECT_FALSE(table.contains(hash16(2)));
  EXPECT_EQ(callbacks, 0);
  EXPECT_EQ(ReceiptTable().size(), 0u);
}

TEST(ReceiptTable, OrderFollowsFilingAsEntriesAreReplacedTakenAndErased) {
  ReceiptTable table(4);
  for (uint8_t fill : {1, 2, 3, 4}) file(table, fill);
  table.insert_or_assign(hash16(1), wire::make_receipt(hash32(1), base::MonoInstant{}, std::nullopt),
                         base::ByteVec{7});  // refiled: now the newest
  EXPECT_EQ(fills(table), (std::vector<uint8_t>{2, 3, 4, 1}));
  EXPECT_EQ(table.message_id(hash16(1)), base::ByteVec{7});

  auto taken = table.extract(hash16(3));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->receipt.hash, hash32(3));
  EXPECT_FALSE(table.extract(hash16(3)));
  // With 3 taken and 4 erased, both must have left the order list too, or `fills` would look up a
  // missing key and throw.
  EXPECT_EQ(table.erase_if([](const wire::PacketReceipt& r) { return r.hash == hash32(4); }), 1u);
  EXPECT_EQ(fills(table), (std::vector<uint8_t>{2, 1}));

  // Freed places are reused: two more fit before the oldest goes.
  file(table, 5);
  file(table, 6);
  EXPECT_EQ(fills(table), (std::vector<uint8_t>{2, 1, 5, 6}));
  // The fifth entry in a table of four: 2 goes, not 1, because refiling made 1 the newer.
  file(table, 7);
  EXPECT_EQ(fills(table), (std::vector<uint8_t>{1, 5, 6, 7}));
  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(fills(table).empty());
}

}  // namespace receipt_table_test
}  // namespace rns::transport
