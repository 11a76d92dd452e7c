#include "rns-transport/actor/reverse_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

namespace rns::transport {
namespace {

base::Hash16 numbered(uint32_t n) {
  base::Hash16 key{};
  std::memcpy(key.data(), &n, sizeof(n));
  key[15] = 0x5a;
  return key;
}

constexpr uint64_t kLastNarrow = (uint64_t{1} << 28) - 2;

// Ids on both sides of what a slot holds, with a timestamp only an f64 keeps.
ReverseEntry entry_for(uint32_t n) {
  static constexpr uint64_t kIds[] = {1,
                                      2,
                                      kLastNarrow,
                                      kLastNarrow + 1,
                                      kLastNarrow + 2,
                                      uint64_t{1} << 40,
                                      std::numeric_limits<uint64_t>::max()};
  const uint64_t receiving = kIds[n % 7];
  const uint64_t outbound = kIds[(n / 7) % 7];
  return ReverseEntry{receiving, outbound, 1.7e9 + n * 0.001 + 1e-6, static_cast<uint8_t>(n * 37)};
}

void expect_same(const ReverseTable& table, const std::map<base::Hash16, ReverseEntry>& model) {
  ASSERT_EQ(table.size(), model.size());
  size_t wide = 0;
  for (const auto& [key, entry] : model) {
    EXPECT_EQ(table.find(key), entry);
    wide += entry.receiving_interface > kLastNarrow || entry.outbound_interface > kLastNarrow;
  }
  EXPECT_EQ(table.wide_entries(), wide) << "side table holds ids of entries that are gone";
  std::map<uint64_t, size_t> per_interface;
  for (const auto& [key, entry] : model) ++per_interface[entry.receiving_interface];
  for (const auto& [id, count] : per_interface) EXPECT_EQ(table.entries_from(id), count) << "interface " << id;
  size_t visited = 0;
  table.for_each([&](const base::Hash16& key, const ReverseEntry& entry) {
    ++visited;
    EXPECT_EQ(model.at(key), entry);
  });
  EXPECT_EQ(visited, model.size());
}

// Every way an entry comes and goes, across the table's doublings, against a map.
TEST(ReverseTableTest, KeepsEveryEntryExactlyWhateverItsIdsAndHowItLeaves) {
  ReverseTable table;
  std::map<base::Hash16, ReverseEntry> model;
  constexpr uint32_t kEntries = 20'000;
  for (uint32_t n = 0; n < kEntries; ++n) {
    table.insert_or_assign(numbered(n), entry_for(n));
    model[numbered(n)] = entry_for(n);
  }
  expect_same(table, model);

  // Overwrites turn wide entries narrow and narrow ones wide.
  for (uint32_t n = 0; n < kEntries; n += 3) {
    table.insert_or_assign(numbered(n), entry_for(n + 1));
    model[numbered(n)] = entry_for(n + 1);
  }
  expect_same(table, model);

  for (uint32_t n = 0; n < kEntries; n += 2) {
    EXPECT_EQ(table.extract(numbered(n)), model.at(numbered(n)));
    model.erase(numbered(n));
  }
  EXPECT_EQ(table.extract(numbered(0)), std::nullopt);
  expect_same(table, model);

  // A walk in slices erases what its visitor names, with the ids it was given.
  TableCursor cursor;
  bool done = false;
  while (!done) {
    size_t budget = 500;
    done = table.walk(cursor, budget, [&](const base::Hash16& key, const ReverseEntry& entry) {
      EXPECT_EQ(model.at(key), entry);
      if (entry.hops % 2 == 0) return false;
      model.erase(key);
      return true;
    });
  }
  expect_same(table, model);

  table.shrink_to_fit();
  expect_same(table, model);
  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.wide_entries(), 0u);
  EXPECT_FALSE(table.find(numbered(1)));
}

// A flood over one interface, far past the limit: the table stays within its limit and the
// flood displaces its own entries, not those of the quiet interfaces, nor an entry
// overwritten from a quiet interface.
TEST(ReverseTableTest, AFloodPastTheLimitDisplacesItsOwnEntries) {
  constexpr size_t kLimit = 1000;
  constexpr uint32_t kFlood = 50'000;
  ReverseTable table(kLimit);
  std::vector<base::Hash16> quiet;
  for (uint32_t n = 0; n < 20; ++n) {
    quiet.push_back(numbered(1'000'000 + n));
    table.insert_or_assign(quiet.back(), ReverseEntry{2 + n % 2, 9, 1.0, 1});
  }
  for (uint32_t n = 0; n < kFlood; ++n) {
    table.insert_or_assign(numbered(n), ReverseEntry{1, 9, 2.0 + n, 1});
    if (n == 10) {
      // Forwarded again, now from a quiet interface: counted there.
      quiet.push_back(numbered(n));
      table.insert_or_assign(numbered(n), ReverseEntry{3, 9, 2.0, 1});
    }
  }
  EXPECT_EQ(table.size(), kLimit);
  EXPECT_EQ(table.displaced(), 20 + kFlood - table.size());
  for (const auto& key : quiet) EXPECT_TRUE(table.contains(key));
  EXPECT_EQ(table.entries_from(1), table.size() - quiet.size());
  EXPECT_EQ(table.entries_from(2) + table.entries_from(3), quiet.size());
}

}  // namespace
}  // namespace rns::transport
