/*
 * Drives walk_slice over small hash tables to check its bookkeeping between calls. The walk
 * advances by at most a budget of steps per call, lowers that budget through a reference and keeps
 * its place in a TableCursor, so each test must pass the same cursor until a call returns true.
 * Between them the tests cover erasing during the walk, a rehash between two slices and the price
 * of empty buckets.
 */
#include "rns-transport/actor/table_walk.hpp"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

namespace rns::transport {
namespace table_walk_test {

using Table = std::unordered_map<int, int>;

Table numbers(int count) {
  Table table;
  for (int i = 0; i < count; ++i) table.emplace(i, 0);
  return table;
}

// Walks to the end in slices of `budget` steps; the number of slices.
template <typename Visit>
int walk_all(Table& table, TableCursor& cursor, size_t budget, Visit&& visit) {
  for (int slices = 1;; ++slices) {
    size_t left = budget;
    if (walk_slice(table, cursor, left, visit)) return slices;
    // A slice that stops before the end must have used up its whole budget.
    EXPECT_EQ(left, 0u);
  }
}

TEST(TableWalk, SlicesVisitEveryEntryOnceAndEraseWhatTheVisitAsks) {
  Table table = numbers(1000);
  TableCursor cursor;
  std::map<int, int> visits;
  int most_in_a_slice = 0;
  int slices = 0;
  for (bool done = false; !done; ++slices) {
    size_t budget = 50;
    int in_slice = 0;
    done = walk_slice(table, cursor, budget, [&](int key, int&) {
      ++visits[key];
      ++in_slice;
      return key % 2 == 1;
    });
    most_in_a_slice = std::max(most_in_a_slice, in_slice);
  }
  // 1000 entries at 50 steps a slice need at least 20 slices.
  EXPECT_GE(slices, 20);
  EXPECT_LE(most_in_a_slice, 50 + 8);  // a bucket begun is finished
  ASSERT_EQ(visits.size(), 1000u);
  for (const auto& [key, count] : visits) ASSERT_EQ(count, 1) << key;
  EXPECT_EQ(table.size(), 500u);
  for (const auto& [key, value] : table) EXPECT_EQ(key % 2, 0);
  EXPECT_EQ(cursor.bucket_count, 0u);  // ready for the next walk
}

TEST(TableWalk, ARehashBetweenSlicesStartsTheWalkOverAndMissesNothing) {
  Table table = numbers(1000);
  TableCursor cursor;
  std::map<int, int> visits;
  auto count = [&](int key, int&) {
    ++visits[key];
    return false;
  };
  size_t budget = 300;
  ASSERT_FALSE(walk_slice(table, cursor, budget, count));
  const size_t buckets = table.bucket_count();
  for (int i = 1000; i < 5000; ++i) table.emplace(i, 0);
  // The test only means something if the added entries really forced a rehash.
  ASSERT_NE(table.bucket_count(), buckets);
  walk_all(table, cursor, 300, count);
  EXPECT_EQ(visits.size(), 5000u);
  // At least once, not exactly once: entries seen before the rehash are visited again when the
  // walk starts over.
  for (int i = 0; i < 1000; ++i) EXPECT_GE(visits[i], 1) << i;
}

TEST(TableWalk, EmptyBucketsCostAStepPerRunAndEntriesOneEach) {
  struct Case {
    int entries;
    size_t buckets_reserved;
    size_t budget;
    int min_slices, max_slices;
  };
  // With no entries, 10 to 11 slices of 100 steps cover 16'000 or more buckets, so one step must
  // pass over a run of many empty ones. With 1000 entries, 10 slices pay for the entries alone and
  // the other 4 leave room for empty runs.
  for (const Case& c : {Case{0, 16'000, 100, 10, 11}, Case{1000, 0, 100, 10, 14}}) {
    Table table = numbers(c.entries);
    table.reserve(c.buckets_reserved);
    TableCursor cursor;
    const int slices = walk_all(table, cursor, c.budget, [](int, int&) { return false; });
    EXPECT_GE(slices, c.min_slices) << c.entries << " entries in " << table.bucket_count() << " buckets";
    EXPECT_LE(slices, c.max_slices) << c.entries << " entries in " << table.bucket_count() << " buckets";
  }
}

}  // namespace table_walk_test
}  // namespace rns::transport
