/*
 * Runs NewNamePace on a clock value that the tests move by hand, so refills come out the same on
 * each run. The tests cover how many names get in at a given pace, the difference between asking
 * and counting, and what stays in the table when it overflows.
 */
#include "rns-transport/ingress/new_name_pace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace rns::transport {
namespace new_name_pace_test {

base::Hash16 identity(uint32_t n) {
  base::Hash16 h{};
  for (size_t i = 0; i < 4; ++i) h[i] = static_cast<uint8_t>(n >> (8 * i));
  return h;
}

// New names at a steady pace for a while: how many of them are let in, by one identity or by
// one identity per name.
TEST(NewNamePace, OnlyAnIdentityNamingMoreThanAnHonestOneWaits) {
  struct Case {
    const char* name;
    int names;
    double interval;  // seconds between names
    bool fresh_identity_per_name;
    int admitted;
  };
  // One name a second for 600 seconds ends at 599 s, where 599 / 60 has brought back 9 whole names
  // on top of the first 16. At ten a second the run lasts 9.9 s, too short to earn one back.
  const Case cases[] = {
      {"a mesh growing by one identity a second", 600, 1.0, true, 600},
      {"a node learning thousands of identities at once", 5000, 0.0, true, 5000},
      {"an identity with a few destinations", 6, 0.0, false, 6},
      {"one identity naming one a second for ten minutes", 600, 1.0, false, 16 + 9},
      {"one identity naming ten a second", 100, 0.1, false, 16},
      {"one identity naming one a minute", 30, 60.0, false, 30},
  };
  for (const Case& c : cases) {
    NewNamePace pace;
    base::MonoInstant now{};
    int admitted = 0;
    for (int i = 0; i < c.names; ++i) {
      if (pace.admit(identity(c.fresh_identity_per_name ? static_cast<uint32_t>(i) : 7u), now)) ++admitted;
      now += std::chrono::duration_cast<base::MonoDuration>(std::chrono::duration<double>(c.interval));
    }
    EXPECT_EQ(admitted, c.admitted) << c.name;
    EXPECT_LE(pace.tracked(), kPacedIdentities) << c.name;
  }
}

TEST(NewNamePace, AskingDoesNotCountAndAnAllowanceComesBackWithTime) {
  NewNamePace pace;
  base::MonoInstant now{};
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(pace.admit(identity(1), now));
  EXPECT_FALSE(pace.may_admit(identity(1), now));
  EXPECT_TRUE(pace.may_admit(identity(2), now)) << "another identity is not held behind it";
  // 59 / 60 is still short of a whole name. may_admit did not move the time of the last count, so
  // one more second makes it exactly one.
  now += std::chrono::seconds(59);
  EXPECT_FALSE(pace.may_admit(identity(1), now));
  now += std::chrono::seconds(1);
  EXPECT_TRUE(pace.may_admit(identity(1), now));
  EXPECT_TRUE(pace.may_admit(identity(1), now)) << "asking took nothing";
  EXPECT_TRUE(pace.admit(identity(1), now));
  EXPECT_FALSE(pace.admit(identity(1), now));
}

// Fresh identities fill the table; the streaming identity, counted all the time, is not the
// one forgotten.
TEST(NewNamePace, FreshIdentitiesDoNotWipeTheCountOfTheOneThatStreams) {
  NewNamePace pace;
  base::MonoInstant now{};
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(pace.admit(identity(1), now));
  // Over 102.4 seconds identity 1 earns about 1.7 names and spends one, so it must end up refused.
  // Had it been forgotten, it would count as unknown and be admitted.
  for (uint32_t i = 0; i < 4 * kPacedIdentities; ++i) {
    now += std::chrono::milliseconds(100);
    EXPECT_TRUE(pace.admit(identity(1000 + i), now));
    // Asking every 0.8 seconds keeps its last count newer than the median, so the cut that drops
    // the older half passes it by.
    if (i % 8 == 0) pace.admit(identity(1), now);
  }
  EXPECT_LE(pace.tracked(), kPacedIdentities);
  EXPECT_FALSE(pace.may_admit(identity(1), now));
}

}  // namespace new_name_pace_test
}  // namespace rns::transport
