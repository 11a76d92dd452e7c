#include "rns-transport/actor/packet_hashlist.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace rns::transport {
namespace packet_hashlist_test {

// Distinct hashes that differ only in a few bytes, as packets of one flow do.
Hash32 numbered(uint64_t i) {
  Hash32 h{};
  std::memcpy(h.data() + 24, &i, sizeof(i));
  return h;
}

TEST(PacketHashSet, HoldsUpToItsCapacityAndFindsEveryHash) {
  PacketHashSet set(1000);
  for (uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(set.insert(numbered(i))) << i;
  EXPECT_EQ(set.size(), 1000u);
  EXPECT_FALSE(set.insert(numbered(1000)));  // full
  EXPECT_FALSE(set.insert(numbered(5)));     // present
  for (uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(set.contains(numbered(i))) << i;
  for (uint64_t i = 1000; i < 3000; ++i) ASSERT_FALSE(set.contains(numbered(i))) << i;
  EXPECT_EQ(set.to_vector().front(), numbered(0));
  EXPECT_EQ(set.to_vector().back(), numbered(999));
}

TEST(PacketHashSet, ClearForgetsEveryHashOfEveryEarlierFill) {
  PacketHashSet set(256);
  for (uint64_t round = 0; round < 50; ++round) {
    for (uint64_t i = 0; i < 256; ++i) ASSERT_TRUE(set.insert(numbered(round * 1000 + i)));
    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_TRUE(set.to_vector().empty());
    for (uint64_t earlier = 0; earlier <= round; ++earlier) {
      for (uint64_t i = 0; i < 256; i += 17) ASSERT_FALSE(set.contains(numbered(earlier * 1000 + i)));
    }
  }
  EXPECT_TRUE(set.insert(numbered(7)));
  EXPECT_TRUE(set.contains(numbered(7)));
}

TEST(PacketHashlist, RotationKeepsAHashForOneMoreGenerationThenForgetsIt) {
  PacketHashlist list(1000);
  ASSERT_TRUE(list.current.insert(numbered(1)));
  list.rotate();
  EXPECT_TRUE(list.contains(numbered(1)));
  EXPECT_TRUE(list.previous.contains(numbered(1)));
  EXPECT_TRUE(list.current.empty());
  ASSERT_TRUE(list.current.insert(numbered(2)));
  list.rotate();
  EXPECT_FALSE(list.contains(numbered(1)));
  EXPECT_TRUE(list.contains(numbered(2)));
  EXPECT_EQ(list.current.capacity(), 500u);
  EXPECT_EQ(list.previous.capacity(), 500u);
}

}  // namespace packet_hashlist_test
}  // namespace rns::transport
