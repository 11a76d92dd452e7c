#include "base/memory/node_pool.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

namespace base {
namespace {

struct Entry {
  std::array<uint64_t, 24> payload{};
};
using PooledTable = std::unordered_map<uint64_t, Entry, std::hash<uint64_t>, std::equal_to<>,
                                       PooledNodeAllocator<std::pair<const uint64_t, Entry>>>;

// Entries made one by one among short-lived allocations of a crowd still fill whole pages
// together.
TEST(NodePool, ATablesNodesFillPagesTogether) {
  PooledTable table;
  std::vector<std::unique_ptr<std::array<uint8_t, 900>>> crowd;
  for (uint64_t k = 0; k < 1000; ++k) {
    crowd.push_back(std::make_unique<std::array<uint8_t, 900>>());
    table.emplace(k, Entry{});
    crowd.push_back(std::make_unique<std::array<uint8_t, 900>>());
  }
  crowd.clear();
  std::set<uintptr_t> pages;
  for (const auto& kv : table) pages.insert(reinterpret_cast<uintptr_t>(&kv) / 4096);
  const size_t per_page = 4096 / sizeof(PooledTable::value_type);
  EXPECT_LE(pages.size(), 1000 / per_page + 20) << "one page an entry from the heap";

  EXPECT_EQ(table.size(), 1000u);
  EXPECT_EQ(table.at(999).payload[0], 0u);
}

// Nodes are distinct and aligned, and the ones given back serve the next takes without a slab
// more.
TEST(NodePool, GivenNodesServeTheNextTakes) {
  NodePool pool(200);
  std::set<void*> taken;
  for (int i = 0; i < 1000; ++i) {
    void* node = pool.take();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(node) % 16, 0u);
    EXPECT_TRUE(taken.insert(node).second);
  }
  const size_t held = pool.slab_bytes();
  EXPECT_LT(held, 1000 * 208 + 64 * 1024);
  for (void* node : taken) pool.give(node);
  std::set<void*> again;
  for (int i = 0; i < 1000; ++i) again.insert(pool.take());
  EXPECT_EQ(again, taken);
  EXPECT_EQ(pool.slab_bytes(), held);
  for (void* node : again) pool.give(node);
}

}  // namespace
}  // namespace base
