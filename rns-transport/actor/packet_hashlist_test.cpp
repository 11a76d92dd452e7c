#include "rns-transport/actor/packet_hashlist.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <unistd.h>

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

// A clear that keeps the index leaves the old slots behind and sweeps them away while the next
// fill runs; fills that stop short of the sweep's end, and clears of either kind between them,
// must still forget every earlier hash and never lose a current one.
TEST(PacketHashSet, ClearKeepingTheIndexForgetsEveryEarlierFill) {
  struct Round {
    uint64_t fill;
    bool keep_memory;
  };
  const Round rounds[] = {{4000, true}, {4000, true}, {4000, true}, {30, true},  {4000, true}, {1, true},
                          {0, true},    {4000, true}, {700, false}, {4000, true}, {2500, true}, {4000, false}};
  PacketHashSet set(4000);
  uint64_t first = 0;  // the first hash of the current fill
  for (const Round& round : rounds) {
    for (uint64_t i = 0; i < round.fill; ++i) ASSERT_TRUE(set.insert(numbered(first + i))) << first + i;
    for (uint64_t i = 0; i < round.fill; ++i) ASSERT_TRUE(set.contains(numbered(first + i))) << first + i;
    for (uint64_t i = 0; i < first; ++i) ASSERT_FALSE(set.contains(numbered(i))) << i;
    set.clear(round.keep_memory);
    for (uint64_t i = 0; i < first + round.fill; ++i) ASSERT_FALSE(set.contains(numbered(i))) << i;
    first += round.fill;
  }
}

// The index grows a step per insert while the old one answers: every hash must stay findable
// and no duplicate may slip in at any point of a growth, nor after a clear that cut one short.
TEST(PacketHashSet, GrowthKeepsEveryHashFindableAndAClearCutsItShort) {
  struct Case {
    uint64_t fill;     // crosses the growths at 512, 2048, 8192 and 32768 hashes
    uint64_t cut;      // a clear this far in, mid-growth; 0 for none
    bool keep_memory;
  };
  const Case cases[] = {{40'000, 0, false}, {40'000, 8'500, true}, {40'000, 33'000, false}, {3'000, 2'100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    PacketHashSet set(50'000);
    uint64_t first = 0;
    if (c.cut > 0) {
      for (uint64_t i = 0; i < c.cut; ++i) ASSERT_TRUE(set.insert(numbered(i)));
      set.clear(c.keep_memory);
      first = c.cut;
    }
    for (uint64_t n = 0; n < c.fill; ++n) {
      const uint64_t i = first + n;
      ASSERT_TRUE(set.insert(numbered(i))) << i;
      const uint64_t earlier = first + (n * 7919) % (n + 1);
      ASSERT_FALSE(set.insert(numbered(earlier))) << i;
      ASSERT_TRUE(set.contains(numbered(i - n / 2))) << i;
      if (first > 0) {
        ASSERT_FALSE(set.contains(numbered(n % first))) << i;
      }
    }
    for (uint64_t i = 0; i < first + c.fill; ++i) ASSERT_EQ(set.contains(numbered(i)), i >= first) << i;
  }
}

// A generation retired mid-growth still answers for all it holds, and is forgotten whole when
// the next rotation clears it.
TEST(PacketHashlist, AGenerationRetiredMidGrowthStillKnowsEveryHash) {
  PacketHashlist list(100'000);
  for (uint64_t i = 0; i < 9'000; ++i) ASSERT_TRUE(list.current.insert(numbered(i)));
  list.rotate(/*keep_memory=*/true);
  for (uint64_t i = 9'000; i < 30'000; ++i) ASSERT_TRUE(list.current.insert(numbered(i)));
  for (uint64_t i = 0; i < 30'000; ++i) ASSERT_TRUE(list.contains(numbered(i))) << i;
  list.rotate(/*keep_memory=*/true);
  for (uint64_t i = 30'000; i < 40'000; ++i) ASSERT_TRUE(list.current.insert(numbered(i)));
  for (uint64_t i = 0; i < 40'000; ++i) ASSERT_EQ(list.contains(numbered(i)), i >= 9'000) << i;
}

// Resident bytes of this process, from the kernel's own count.
size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(PacketHashSet, MemoryFollowsTheEntriesAndGoesBackOnClear) {
  PacketHashSet set(1'000'000);
  const size_t empty = set.memory_bytes();
  EXPECT_LE(empty, 8192u);
  for (uint64_t i = 0; i < 10'000; ++i) ASSERT_TRUE(set.insert(numbered(i)));
  // 10,000 hashes and an index at most an eighth full after its last growth, and while that
  // growth may still be completing, the half-full index it grew from.
  EXPECT_LE(set.memory_bytes(), 10'000 * sizeof(Hash32) + (8 + 2) * 10'000 * 4 + 8192);

  for (uint64_t i = 10'000; i < 500'000; ++i) ASSERT_TRUE(set.insert(numbered(i)));
  const size_t full = resident_bytes();
  set.clear();
  const size_t cleared = resident_bytes();
  // 16 MB of hashes and 4 MB of index were resident; the kernel has them back.
  EXPECT_GT(full, cleared + 16'000'000) << full << " -> " << cleared;
  EXPECT_EQ(set.memory_bytes(), empty);
  for (uint64_t i = 0; i < 500'000; i += 997) ASSERT_FALSE(set.contains(numbered(i)));
  EXPECT_TRUE(set.insert(numbered(3)));
  EXPECT_TRUE(set.contains(numbered(3)));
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
