#include "base/flat_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

namespace base {
namespace {

// A few hash values for many keys, so that runs of probing collide and wrap around the end
// of the array: where erasure has to move entries back.
struct CrowdedHash {
  size_t operator()(int key) const { return static_cast<size_t>(key % 7) * 0x9E3779B97F4A7C15ULL + 13; }
};
// Owns memory, so that ASan sees an entry moved, destroyed or leaked wrongly.
using Table = FlatTable<int, std::unique_ptr<std::string>, CrowdedHash>;

std::unique_ptr<std::string> text(int i) { return std::make_unique<std::string>(std::to_string(i) + "-value"); }

// The table against a std::map under the same operations.
template <typename AnyTable>
void expect_same(const AnyTable& table, const std::map<int, std::string>& model) {
  ASSERT_EQ(table.size(), model.size());
  for (const auto& [key, value] : model) {
    auto it = table.find(key);
    ASSERT_NE(it, table.end()) << key;
    EXPECT_EQ(*it->second, value) << key;
  }
  size_t seen = 0;
  for (const auto& [key, value] : table) {
    ++seen;
    EXPECT_TRUE(model.contains(key)) << key;
  }
  EXPECT_EQ(seen, model.size());
}

TEST(FlatTable, FollowsAMapThroughInsertsReplacementsErasuresGrowthAndShrinking) {
  struct Step {
    const char* name;
    int keys;       // operate on keys [0, keys)
    int op;         // 0 insert_or_assign, 1 erase, 2 extract, 3 operator[], 4 clear, 5 shrink
    int every = 1;  // only keys divisible by this
  };
  const Step steps[] = {
      {"fill past several doublings", 500, 0},
      {"replace every third", 500, 0, 3},
      {"erase odd", 500, 1, 2},
      {"extract every fifth", 500, 2, 5},
      {"write through operator[]", 700, 3, 4},
      {"erase all", 700, 1},
      {"shrink", 0, 5},
      {"refill", 300, 0},
      {"clear", 0, 4},
      {"fill after clear", 50, 3},
  };
  Table table;
  std::map<int, std::string> model;
  int generation = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ++generation;
    for (int key = 0; key < step.keys; ++key) {
      if (key % step.every != 0) continue;
      const std::string value = std::to_string(key * 1000 + generation);
      switch (step.op) {
        case 0: {
          const bool inserted = table.insert_or_assign(key, std::make_unique<std::string>(value)).second;
          EXPECT_EQ(inserted, !model.contains(key)) << key;
          model[key] = value;
          break;
        }
        case 1:
          EXPECT_EQ(table.erase(key), model.erase(key)) << key;
          break;
        case 2: {
          auto taken = table.extract(key);
          EXPECT_EQ(taken.has_value(), model.contains(key)) << key;
          if (taken) {
            EXPECT_EQ(**taken, model[key]);
          }
          model.erase(key);
          break;
        }
        case 3:
          table[key] = std::make_unique<std::string>(value);
          model[key] = value;
          break;
      }
    }
    if (step.op == 4) {
      table.clear();
      model.clear();
    }
    if (step.op == 5) {
      const size_t before = table.capacity();
      table.shrink_to_fit();
      EXPECT_LT(table.capacity(), before);
      EXPECT_LE(table.size() * 16, table.capacity() * 7);  // room to double before growing
    }
    expect_same(table, model);
    EXPECT_LE(table.size() * 8, table.capacity() * 7);
  }
  EXPECT_THROW(table.at(-1), std::out_of_range);
}

// Random keys under a real hash, erased in random order: erasure must keep every remaining
// key reachable from its home slot.
TEST(FlatTable, RandomErasureKeepsEveryKeyReachable) {
  struct Mix {
    size_t operator()(uint64_t key) const { return static_cast<size_t>(key * 0x9E3779B97F4A7C15ULL); }
  };
  FlatTable<uint64_t, uint64_t, Mix> table;
  std::map<uint64_t, uint64_t> model;
  std::mt19937_64 random(7);
  for (int round = 0; round < 20'000; ++round) {
    const uint64_t key = random() % 4096;
    if (random() % 3 == 0) {
      EXPECT_EQ(table.erase(key), model.erase(key));
    } else {
      table.insert_or_assign(key, round);
      model[key] = round;
    }
  }
  ASSERT_EQ(table.size(), model.size());
  for (const auto& [key, value] : model) ASSERT_EQ(table.at(key), value) << key;
}

TEST(FlatTable, AWalkThatErasesAsItGoesSeesEveryEntryAndErasesWhatItAsks) {
  for (const int count : {1, 11, 12, 100, 1000}) {
    SCOPED_TRACE(count);
    Table table;
    for (int i = 0; i < count; ++i) table.insert_or_assign(i, text(i));
    std::map<int, int> visits;
    for (size_t slot = 0; slot < table.capacity();) {
      if (!table.occupied(slot)) {
        ++slot;
        continue;
      }
      const int key = table.entry_at(slot).first;
      ++visits[key];
      if (key % 3 != 0) {
        table.erase_slot(slot);  // look at the same slot again
      } else {
        ++slot;
      }
    }
    ASSERT_EQ(visits.size(), static_cast<size_t>(count));
    for (const auto& [key, seen] : visits) EXPECT_LE(seen, 2) << key;
    EXPECT_EQ(table.size(), static_cast<size_t>((count + 2) / 3));
    for (const auto& [key, value] : table) EXPECT_EQ(key % 3, 0);
  }
}

TEST(FlatTable, MovedFromTableIsEmptyAndUsable) {
  Table table;
  for (int i = 0; i < 40; ++i) table.insert_or_assign(i, text(i));
  Table moved = std::move(table);
  EXPECT_EQ(moved.size(), 40u);
  EXPECT_EQ(*moved.at(39), "39-value");
  EXPECT_TRUE(table.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(table.find(3), table.end());
  table.insert_or_assign(3, text(3));
  moved = std::move(table);
  EXPECT_EQ(moved.size(), 1u);
}

// A large table doubles where it is. Runs of colliding keys, and one that wraps past the end
// of the array at every size, keep every entry reachable across the doublings.
TEST(FlatTable, DoublingInPlaceKeepsCollidingAndWrappingRunsReachable) {
  struct Clumped {
    size_t operator()(int key) const {
      if (key % 500 == 0) return ~size_t{0} - static_cast<size_t>(key % 3);  // the last slots
      return static_cast<size_t>(key / 4) * 0x9E3779B97F4A7C15ULL;
    }
  };
  FlatTable<int, std::unique_ptr<std::string>, Clumped> table;
  std::map<int, std::string> model;
  size_t capacity = 0, doublings = 0;
  for (int key = 0; key < 150'000; ++key) {
    table.insert_or_assign(key, text(key));
    model[key] = *text(key);
    if (table.capacity() == capacity) continue;
    capacity = table.capacity();
    ++doublings;
    if (capacity * sizeof(decltype(table)::Entry) > (size_t{256} << 10)) expect_same(table, model);
  }
  EXPECT_GE(doublings, 10u);
  for (int key = 0; key < 150'000; key += 3) {
    table.erase(key);
    model.erase(key);
  }
  expect_same(table, model);
  for (int key = 150'000; key < 250'000; ++key) {
    table.insert_or_assign(key, text(key));
    model[key] = *text(key);
  }
  expect_same(table, model);
}

// A large table's arrays are mapped from the system and a small one's allocated: growing
// past the line, shrinking back under it and moving must each free the way they came.
TEST(FlatTable, ArraysCrossBetweenAllocatedAndMappedAsTheTableGrowsShrinksAndMoves) {
  struct Mix {
    size_t operator()(uint64_t key) const { return static_cast<size_t>(key * 0x9E3779B97F4A7C15ULL); }
  };
  using Big = FlatTable<uint64_t, uint64_t, Mix>;
  Big table;
  for (uint64_t key = 0; key < 200'000; ++key) table.insert_or_assign(key, key + 1);
  EXPECT_GE(table.capacity() * sizeof(Big::Entry), size_t{2} << 20);
  for (uint64_t key = 0; key < 200'000; key += 4999) ASSERT_EQ(table.at(key), key + 1);

  Big moved = std::move(table);
  for (uint64_t key = 100; key < 200'000; ++key) moved.erase(key);
  moved.shrink_to_fit();
  EXPECT_LE(moved.capacity(), 256u);
  for (uint64_t key = 0; key < 100; ++key) ASSERT_EQ(moved.at(key), key + 1);

  table = std::move(moved);  // the moved-from table takes a small one back
  for (uint64_t key = 100; key < 100'000; ++key) table.insert_or_assign(key, key + 1);
  EXPECT_EQ(table.size(), 100'000u);
  EXPECT_EQ(table.at(99'999), 100'000u);
}

}  // namespace
}  // namespace base
