#include "corvanta-runtime/inbound/scan_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace corvanta::runtime::scan_budget_test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kFullScan = 513;  // 512 ratchets and the identity key

// One packet no key opens from `source`: the keys it may try, charged.
size_t miss(ScanBudget& budget, uint64_t source, base::MonoInstant now) {
  const size_t tried = std::min(budget.allowance(source, kFullScan, now), kFullScan);
  budget.charge(source, tried, kFullScan);
  return tried;
}

// The full scans among `packets` such packets.
int full_misses(ScanBudget& budget, uint64_t source, int packets, base::MonoInstant now) {
  int full = 0;
  for (int i = 0; i < packets; ++i) full += miss(budget, source, now) == kFullScan;
  return full;
}

TEST(ScanBudget, AFloodGetsItsBurstThenTwoFullScansASecond) {
  ScanBudget budget;
  base::MonoInstant now{};
  EXPECT_EQ(full_misses(budget, 7, 50, now), 4);
  // Once spent, a packet may try its first key and the few keys refilled since.
  EXPECT_LE(budget.allowance(7, kFullScan, now), 6u);
  struct Step {
    base::MonoDuration after;
    int full;
  };
  const Step steps[] = {{20ms, 0}, {500ms, 1}, {1s, 2}, {10s, 4}};
  for (const auto& step : steps) {
    now += step.after;
    EXPECT_EQ(full_misses(budget, 7, 50, now), step.full) << step.after.count();
  }
  // Fifty packets a second for ten seconds: each tries its first key, and all of them together
  // about twenty full scans' worth of keys beyond those.
  size_t paid = 0;
  for (int i = 0; i < 500; ++i) {
    now += 20ms;
    paid += miss(budget, 7, now) - 1;
  }
  EXPECT_GE(paid, 19 * kFullScan);
  EXPECT_LE(paid, 20 * kFullScan);
}

TEST(ScanBudget, EarlyOpenedPacketsCostLittleAndSourcesAreApart) {
  ScanBudget budget;
  const base::MonoInstant now{};
  // Opened by the first key: free, however many.
  for (int i = 0; i < 10'000; ++i) {
    ASSERT_GE(budget.allowance(1, kFullScan, now), kFullScan);
    budget.charge(1, 1, kFullScan);
  }
  // Opened by the tenth key: nine keys each, 3.5 full scans for 200 of them.
  for (int i = 0; i < 200; ++i) {
    ASSERT_GE(budget.allowance(1, kFullScan, now), 10u) << i;
    budget.charge(1, 10, kFullScan);
  }
  EXPECT_LT(budget.allowance(1, kFullScan, now), kFullScan);
  EXPECT_GT(budget.allowance(1, kFullScan, now), 200u);
  // Another source is untouched by the first one's spending.
  EXPECT_EQ(full_misses(budget, 2, 4, now), 4);
  // A ring that grew keeps the bucket's share: what is left is a fraction of a scan.
  EXPECT_LT(budget.allowance(2, 2 * kFullScan, now), 20u);
}

TEST(ScanBudget, ForgettingIdleSourcesKeepsASpentOne) {
  ScanBudget budget;
  base::MonoInstant now{};
  ASSERT_EQ(full_misses(budget, 1, 10, now), 4);
  // Many sources come and go (a server's connections), all of them with full buckets.
  for (uint64_t source = 100; source < 400; ++source) (void)budget.allowance(source, kFullScan, now);
  EXPECT_LE(budget.allowance(1, kFullScan, now), 6u);
  now += 100ms;
  for (uint64_t source = 400; source < 700; ++source) (void)budget.allowance(source, kFullScan, now);
  EXPECT_EQ(full_misses(budget, 1, 10, now), 0);
}

}  // namespace
}  // namespace corvanta::runtime::scan_budget_test
