#include "base/memory/pages.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FreeBytesInBlocks, CountsTheBlocksOfTheOrderAndAboveInEveryZone) {
  const std::string buddyinfo =
      "Node 0, zone      DMA      0      0      0      0      0      0      0      0      1      1      3 \n"
      "Node 0, zone    DMA32   1854    917    752    495    211     86     34     33     18     32    698 \n"
      "Node 0, zone   Normal  19316  60483  50359  37101  21399  11261   5697   2313   1044    540    705 \n";
  constexpr size_t kPage = 4096;
  const size_t order9 = (1 + 32 + 540) * (kPage << 9) + (3 + 698 + 705) * (kPage << 10);
  EXPECT_EQ(free_bytes_in_blocks(buddyinfo, 9, kPage), order9);
  EXPECT_EQ(free_bytes_in_blocks(buddyinfo, 10, kPage), (3 + 698 + 705) * (kPage << 10));
  // A line with a count missing, an empty text and text that is not buddyinfo count nothing extra.
  EXPECT_EQ(free_bytes_in_blocks("Node 0, zone Normal 5 7", 1, kPage), 7 * (kPage << 1));
  EXPECT_EQ(free_bytes_in_blocks("", 9, kPage), 0u);
  EXPECT_EQ(free_bytes_in_blocks("no zones here\n\n", 0, kPage), 0u);
}

// The kernel's own account of the huge pages under [begin, end).
size_t anon_huge_bytes(const std::byte* begin, const std::byte* end) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  size_t total = 0;
  while (std::getline(smaps, line)) {
    uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
      inside = from < reinterpret_cast<uintptr_t>(end) && to > reinterpret_cast<uintptr_t>(begin);
    } else if (inside && line.starts_with("AnonHugePages:")) {
      total += std::stoul(line.substr(14)) * 1024;
    }
  }
  return total;
}

TEST(MapPages, LargeMappingsAreAlignedZeroFilledAndOnHugePagesWhenFree) {
  for (const size_t bytes : {size_t{1}, size_t{5000}, kHugePageBytes, 3 * kHugePageBytes + 1}) {
    SCOPED_TRACE(bytes);
    const bool free = huge_pages_free(bytes);
    Pages pages = map_pages(bytes, Backing::huge_now_if_free);
    ASSERT_NE(pages.get(), nullptr);
    EXPECT_GE(pages.get_deleter().bytes, bytes);
    for (size_t i = 0; i < bytes; i += 4096) ASSERT_EQ(pages[i], std::byte{0});
    std::memset(pages.get(), 0x5a, bytes);
    EXPECT_EQ(pages[bytes - 1], std::byte{0x5a});
    if (bytes >= kHugePageBytes && free) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(pages.get()) % kHugePageBytes, 0u);
      EXPECT_GT(anon_huge_bytes(pages.get(), pages.get() + pages.get_deleter().bytes), 0u);
    }
  }
}

// Grown, a mapping keeps what it held and adds zero-filled pages, aligned for huge pages
// when it is large enough to take them.
TEST(GrowPages, KeepsTheContentsAndAddsZeroFilledPages) {
  struct Case {
    size_t from, to;
    Backing backing;
  };
  for (const Case c : {Case{8192, 65536, Backing::ordinary}, Case{65536, 4 * kHugePageBytes, Backing::huge_now_if_free},
                       Case{kHugePageBytes, 3 * kHugePageBytes, Backing::huge_if_free}}) {
    SCOPED_TRACE(c.to);
    Pages pages = map_pages(c.from, c.backing);
    const size_t held = pages.get_deleter().bytes;
    std::memset(pages.get(), 0x5a, held);
    grow_pages(pages, c.to, c.backing);
    ASSERT_GE(pages.get_deleter().bytes, c.to);
    for (size_t i = 0; i < held; i += 512) ASSERT_EQ(pages[i], std::byte{0x5a}) << i;
    for (size_t i = held; i < c.to; i += 512) ASSERT_EQ(pages[i], std::byte{0}) << i;
    pages[c.to - 1] = std::byte{1};
    if (c.to >= kHugePageBytes && c.backing != Backing::ordinary && huge_pages_free(c.to)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(pages.get()) % kHugePageBytes, 0u);
    }
  }
}

// Taken at once (the thread still running) or once ready, the pages are whole, zero-filled
// and the owner's alone; dropped untaken, they go back when the thread stops.
TEST(PagesAside, HandsOverWholeZeroFilledPagesWhetherTakenEarlyOrWhenReady) {
  for (const size_t bytes : {size_t{8192}, size_t{64} << 20}) {
    SCOPED_TRACE(bytes);
    for (const bool wait : {false, true}) {
      PagesAside aside(bytes, Backing::huge_if_free);
      ASSERT_TRUE(aside);
      std::byte* data = aside.data();
      if (wait) {
        while (!aside.ready()) std::this_thread::yield();
      }
      Pages pages = aside.take();
      EXPECT_FALSE(aside);
      ASSERT_EQ(pages.get(), data);
      ASSERT_GE(pages.get_deleter().bytes, bytes);
      for (size_t i = 0; i < bytes; i += 4096) ASSERT_EQ(pages[i], std::byte{0}) << i;
      std::memset(pages.get(), 0x5a, bytes);
      EXPECT_EQ(pages[bytes - 1], std::byte{0x5a});
    }
    PagesAside dropped(bytes, Backing::huge_if_free);
    PagesAside replaced(bytes, Backing::ordinary);
    replaced = std::move(dropped);
    EXPECT_TRUE(replaced);
  }
  EXPECT_TRUE(PagesAside(4096, Backing::ordinary).ready());  // small ones are touched at once
}

}  // namespace
}  // namespace base
