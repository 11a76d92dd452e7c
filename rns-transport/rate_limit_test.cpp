/*
 * Calls the two rate functions directly on a fresh table with invented announce times, then reads
 * the entries back. The recorder's tests send evenly spaced announces and follow mean rate,
 * violation count and blocks; the check's tests follow the gap since the last allowed announce.
 * Two tests cover the state they share: a time the check stored must not be stored again, and a
 * block the check did not set must still stop it.
 */
#include "rns-transport/rate_limit.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/log.hpp"

namespace rns::transport {
namespace rate_limit_test {

// Steps of 0.5 are exact in a double of this size, so the tests can compare sums and differences
// for equality.
constexpr double kStart = 1'700'000'000.0;

base::Hash16 dest(uint8_t a) {
  base::Hash16 h{};
  h.fill(a);
  return h;
}

TEST(RecordAnnounceRate, HalfSecondAnnouncerGetsDoublingBlocksUpToAnHour) {
  // Both messages are logged at debug level, so the target is lowered for this test and set to
  // info at its end.
  base::log::set_level("rns_transport::rate_limit", base::log::Level::debug);
  base::log::Capture capture;
  RateTable table;
  const base::Hash16 d = dest(0xAB);

  record_announce_rate(table, d, kStart);
  // The first announce alone yields no rate; this one gives one gap over 0.5 s, which is 2 per
  // second and the first violation.
  record_announce_rate(table, d, kStart + 0.5);
  EXPECT_DOUBLE_EQ(table.at(d).rate, 2.0);
  EXPECT_EQ(table.at(d).rate_violations, 1u);
  record_announce_rate(table, d, kStart + 1.0);
  EXPECT_EQ(table.at(d).blocked_until, 0.0) << "two violations are tolerated";
  record_announce_rate(table, d, kStart + 1.5);
  EXPECT_EQ(table.at(d).blocked_until, kStart + 1.5 + 60.0) << "the third violation blocks";

  // Seeded with the first block; the loop adds a penalty whenever blocked_until changes.
  std::vector<double> penalties = {60.0};
  double blocked_until = table.at(d).blocked_until;
  // Announces go on during blocks and are ignored. After a block, the long gap in the stored times
  // keeps the mean low until 16 new announces have pushed the older times out, and only then comes
  // the next violation.
  for (double now = kStart + 2.0; penalties.size() < 9 && now < kStart + 100000; now += 0.5) {
    record_announce_rate(table, d, now);
    if (table.at(d).blocked_until != blocked_until) {
      blocked_until = table.at(d).blocked_until;
      penalties.push_back(blocked_until - now);
    }
  }
  // The seventh penalty would be 60 * 64 = 3840 s, so the cap of 3600 holds from there on.
  EXPECT_EQ(penalties, (std::vector<double>{60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}));

  auto records = capture.records();
  ASSERT_GE(records.size(), 4u);
  const std::string hex = base::to_hex(d);
  EXPECT_EQ(records[0].target, "rns_transport::rate_limit");
  EXPECT_EQ(records[0].text, "rate limit violation detected dest=" + hex + " rate=2 violations=1");
  // Three violation records precede the first penalty, hence index 3.
  EXPECT_EQ(records[3].text, "rate limit penalty applied dest=" + hex + " penalty_secs=60");
  EXPECT_EQ(capture.count("rate limit penalty applied"), 9u);
  base::log::set_level("rns_transport::rate_limit", base::log::Level::info);
}

TEST(RecordAnnounceRate, TwoSecondAnnouncerNeverViolates) {
  RateTable table;
  for (int i = 0; i < 50; ++i) record_announce_rate(table, dest(1), kStart + 2.0 * i);
  const RateEntry& entry = table.at(dest(1));
  // Only the last 16 times are stored: 15 gaps over 30 s.
  EXPECT_DOUBLE_EQ(entry.rate, 0.5);
  EXPECT_EQ(entry.rate_violations, 0u);
  EXPECT_EQ(entry.blocked_until, 0.0);
}

TEST(RecordAnnounceRate, BlockedAnnounceAddsNoTimestamp) {
  RateTable table;
  for (int i = 0; i < 4; ++i) record_announce_rate(table, dest(1), kStart + 0.5 * i);
  // unordered_map keeps references to its elements valid, so `entry` also shows what the later
  // call does.
  const RateEntry& entry = table.at(dest(1));
  ASSERT_GT(entry.blocked_until, kStart + 2.0);
  record_announce_rate(table, dest(1), kStart + 2.0);
  EXPECT_EQ(entry.timestamps.size(), 4u);
  EXPECT_EQ(entry.last, kStart + 1.5);
  EXPECT_EQ(entry.rate_violations, 3u);
}

TEST(RecordAnnounceRate, SeventeenthAnnounceDropsTheOldestTimestamp) {
  RateTable table;
  // At 10 s apart the rate stays under the limit, so no block keeps a time from being stored.
  for (int i = 0; i < 17; ++i) record_announce_rate(table, dest(1), kStart + 10.0 * i);
  const RateEntry& entry = table.at(dest(1));
  ASSERT_EQ(entry.timestamps.size(), 16u);
  EXPECT_EQ(entry.timestamps.oldest(), kStart + 10.0);
  EXPECT_EQ(entry.timestamps.newest(), kStart + 160.0);
}

TEST(RecordAnnounceRate, AnnounceAllowedByTheInterfaceCheckIsMeasuredOnce) {
  RateTable table;
  const base::Hash16 d = dest(0x5A);
  const InterfaceRateSettings settings{.target = 1.0, .grace = 10, .penalty = std::nullopt};
  for (double t : {0.0, 2.0, 4.0}) {
    ASSERT_EQ(check_interface_announce_rate(table, d, settings, kStart + t), InterfaceRateVerdict::Allowed);
    record_announce_rate(table, d, kStart + t, /*already_timestamped=*/true);
  }
  // One timestamp per announce, so the rate is the true one (one per 2 s), not doubled.
  EXPECT_EQ(table.at(d).timestamps.size(), 3u);
  // Three times over 4 s give 2 / 4. Stored twice, they would be six times and 5 / 4 = 1.25, which
  // is a violation.
  EXPECT_DOUBLE_EQ(table.at(d).rate, 0.5);
  EXPECT_EQ(table.at(d).rate_violations, 0u);
}

TEST(CheckInterfaceAnnounceRate, AppliesOnlyWithATarget) {
  RateTable table;
  EXPECT_EQ(check_interface_announce_rate(table, dest(1), {}, kStart), InterfaceRateVerdict::NotApplicable);
  // Without a target the check returns before it touches the table, so no entry appears.
  EXPECT_TRUE(table.empty());
}

TEST(CheckInterfaceAnnounceRate, SecondAnnounceWithinTargetIsBlockedUntilLastPlusTargetPlusPenalty) {
  RateTable table;
  const InterfaceRateSettings hourly{3600.0, std::nullopt, 600.0};
  const base::Hash16 d = dest(2);
  struct Step {
    double at;
    InterfaceRateVerdict verdict;
    size_t timestamps_after;
  };
  // The early announce at 100 makes one violation, above the absent grace of 0, and blocks until 0
  // + 3600 + 600 = 4200. At 4201 the gap is measured from 0, not from 100, so it meets the target
  // and takes the violation back to 0.
  const Step steps[] = {
      {0, InterfaceRateVerdict::Allowed, 1},
      {100, InterfaceRateVerdict::Blocked, 2},
      {2000, InterfaceRateVerdict::Blocked, 2},  // blocked: nothing recorded
      {4200, InterfaceRateVerdict::Blocked, 2},  // the block's last instant
      {4201, InterfaceRateVerdict::Allowed, 3},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(check_interface_announce_rate(table, d, hourly, kStart + s.at), s.verdict) << "t+" << s.at;
    EXPECT_EQ(table.at(d).timestamps.size(), s.timestamps_after) << "t+" << s.at;
    if (s.at == 100) {
      EXPECT_EQ(table.at(d).blocked_until, kStart + 3600.0 + 600.0);
    }
  }
  EXPECT_EQ(table.at(d).last, kStart + 4201);
  EXPECT_EQ(table.at(d).rate_violations, 0u);
}

TEST(CheckInterfaceAnnounceRate, GraceToleratesThatManyEarlyAnnounces) {
  RateTable table;
  const InterfaceRateSettings settings{10.0, 1u, std::nullopt};
  const base::Hash16 d = dest(3);
  EXPECT_EQ(check_interface_announce_rate(table, d, settings, kStart), InterfaceRateVerdict::Allowed);
  EXPECT_EQ(check_interface_announce_rate(table, d, settings, kStart + 5), InterfaceRateVerdict::Allowed);
  // The announce at 5 used up the grace with violation 1 but was allowed, so `last` moved to 5.
  // This one, 3 s later, is violation 2 and is blocked until 5 + 10.
  EXPECT_EQ(check_interface_announce_rate(table, d, settings, kStart + 8), InterfaceRateVerdict::Blocked);
  EXPECT_EQ(table.at(d).blocked_until, kStart + 5 + 10.0);
  // A block set by the recorder also stops the check.
  table.at(d).blocked_until = kStart + 100;
  // The check's own block ended at 15, so only the one set by hand can still refuse an announce at
  // 50.
  EXPECT_EQ(check_interface_announce_rate(table, d, settings, kStart + 50), InterfaceRateVerdict::Blocked);
}

}  // namespace rate_limit_test
}  // namespace rns::transport
