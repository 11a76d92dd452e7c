/*
 * Drives the ingress control of one interface with a manual clock, so that rates, hold times and
 * release intervals can be hit to a tenth of a second. Arrivals go in through arrive, announces to
 * be held through hold_announce, and releases come out of take_release_candidate. The last tests
 * read configuration through a lookup function and check which values replace the defaults.
 */
#include "rns-transport/ingress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace rns::transport {
namespace ingress_test {

using std::chrono::milliseconds;

base::Hash16 dest(uint8_t a, uint8_t b = 0) {
  base::Hash16 h{};
  h[0] = a;
  h[1] = b;
  return h;
}

// The identity keeps its default, so announces built here count for one source unless a test sets
// another. The marker is the first byte of raw and tells two announces of one destination apart.
HeldAnnounce held(base::Hash16 destination, uint8_t hops, uint8_t marker = 0) {
  return HeldAnnounce{base::Bytes(base::ByteVec{marker, hops}), destination, 7, hops};
}

// One interface's controller with the clock that drives it.
struct Interface {
  // Records one arrival and asks whether it is held, as the announce step does.
  bool arrive() {
    // Recorded before asking, so the arrival counts towards the rate it is judged by.
    record_announce_arrival(ic, clock);
    return should_hold_announce(ic, clock);
  }
  // Arrivals `interval` apart until one is held; returns whether any was.
  bool arrivals_start_burst(int count, milliseconds interval) {
    for (int i = 0; i < count; ++i) {
      // Returns before the clock moves on, so it still stands at the arrival that was held.
      if (arrive()) return true;
      clock.advance(interval);
    }
    return false;
  }

  // Must stay declared before ic, whose initializer uses it.
  base::ManualClock clock;
  IngressControl ic = new_ingress_control(clock);
};

// Inheriting from Interface gives each test body its own clock, ic and arrive without a prefix.
class IngressTest : public ::testing::Test, protected Interface {};

TEST(Ingress, BurstThresholdIsLowerWhileTheInterfaceIsNew) {
  struct Case {
    const char* name;
    double interface_age;
    milliseconds interval;
    bool burst;
  };
  // 7201 seconds is one past the default ic_new_time of 7200, so the interface no longer counts as
  // new. The same 5 a second then passes where it started a burst before.
  const Case cases[] = {
      {"new, 5/s", 0, milliseconds(200), true},
      {"new, 1/s", 0, milliseconds(1000), false},
      {"old, 5/s", 7201, milliseconds(200), false},
      {"old, 20/s", 7201, milliseconds(50), true},
  };
  for (const Case& c : cases) {
    Interface iface;
    iface.clock.advance_seconds(c.interface_age);
    EXPECT_EQ(iface.arrivals_start_burst(40, c.interval), c.burst) << c.name;
    EXPECT_EQ(iface.ic.announce_burst_active, c.burst) << c.name;
  }
}

TEST_F(IngressTest, TwoOrFewerArrivalsOrNoElapsedTimeHoldNothing) {
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(arrive()) << "arrival " << i + 1;
  // Three at the very same instant: no measurable age, so still no rate.
  EXPECT_FALSE(arrive());
  EXPECT_FALSE(ic.announce_burst_active);
}

TEST(TimestampRate, CountsOverAgeOfOldestAndAgesOutOneEntryPerCall) {
  struct Case {
    const char* name;
    std::vector<int> arrivals_s;
    int now_s;
    size_t min_samples;
    double rate;
    size_t size_after;
  };
  // The count must exceed min_samples, so two samples with a minimum of two give no rate. Three
  // samples whose oldest is 4 s old give 3 / 4 = 0.75. At 15 s the rate is still 3 / 15 = 0.2,
  // counted before the oldest entry is dropped, which leaves two.
  const Case cases[] = {
      {"two samples", {0, 1}, 5, 2, 0.0, 2},
      {"three samples", {0, 1, 2}, 4, 2, 0.75, 3},
      {"old entries leave one at a time", {0, 1, 2}, 15, 2, 0.2, 2},
      {"minimum of one", {0, 1}, 2, 1, 1.0, 2},
  };
  for (const Case& c : cases) {
    InstantRing ring;
    base::MonoInstant origin{};
    for (int s : c.arrivals_s) ring.push(origin + std::chrono::seconds(s));
    EXPECT_DOUBLE_EQ(timestamp_rate(ring, origin + std::chrono::seconds(c.now_s), c.min_samples), c.rate) << c.name;
    EXPECT_EQ(ring.size(), c.size_after) << c.name;
  }
}

TEST(InstantRingTest, KeepsTheNewest48) {
  InstantRing ring;
  base::MonoInstant origin{};
  // Fifty pushes are two more than the ring keeps, so seconds 0 and 1 are overwritten and 2 is the
  // oldest left.
  for (int i = 0; i < 50; ++i) ring.push(origin + std::chrono::seconds(i));
  EXPECT_EQ(ring.size(), 48u);
  EXPECT_EQ(ring.oldest(), origin + std::chrono::seconds(2));
  EXPECT_EQ(ring.newest(), origin + std::chrono::seconds(49));
}

TEST_F(IngressTest, BurstEndsAfterHoldTimeAndTheEndingAnnounceIsStillHeld) {
  ASSERT_TRUE(arrivals_start_burst(10, milliseconds(100)));
  for (int i = 0; i < 8; ++i) {
    clock.advance(milliseconds(100));
    arrive();
  }
  // 5.8 seconds after the burst began: the eight arrivals took 0.8 of them.
  clock.advance_seconds(5);
  EXPECT_TRUE(arrive()) << "quiet, but the hold time has not passed";
  EXPECT_TRUE(ic.announce_burst_active);

  // Now 16.8 seconds after the start. The call that ends the burst still answers true, and the one
  // a second later is the first to pass.
  clock.advance_seconds(11);
  EXPECT_TRUE(arrive()) << "the announce that ends the burst";
  EXPECT_FALSE(ic.announce_burst_active);
  clock.advance_seconds(1);
  EXPECT_FALSE(arrive());
}

TEST_F(IngressTest, LaterAnnounceOfTheSameDestinationReplacesTheHeldOne) {
  hold_announce(ic, held(dest(1), 3, 0xA));
  // The later one wins although it has more hops; hops do not decide between announces of one
  // destination.
  hold_announce(ic, held(dest(1), 4, 0xB));
  ASSERT_EQ(ic.ingress_held.size(), 1u);
  EXPECT_EQ(ic.ingress_held.find(dest(1))->hops, 4);
  EXPECT_EQ(ic.ingress_held.find(dest(1))->raw[0], 0xB);
}

TEST_F(IngressTest, FullStoreDropsNewDestinationsButStillReplaces) {
  for (int i = 0; i < 256; ++i) hold_announce(ic, held(dest(static_cast<uint8_t>(i), 1), 2));
  ASSERT_EQ(ic.ingress_held.size(), 256u);
  // All of these share one identity, so the arrival's own source is the loudest, and at 2 hops it
  // is no better than the worst entry there. It is refused and nothing else moves.
  hold_announce(ic, held(dest(0, 2), 2));
  EXPECT_EQ(ic.ingress_held.size(), 256u);
  EXPECT_FALSE(ic.ingress_held.contains(dest(0, 2)));

  // Destination already held: it is replaced even in a full store, and with more hops than any
  // other entry.
  hold_announce(ic, held(dest(5, 1), 9));
  EXPECT_EQ(ic.ingress_held.find(dest(5, 1))->hops, 9);
}

TEST_F(IngressTest, AnnouncesBeyond126HopsAreNotHeld) {
  hold_announce(ic, held(dest(1), 126));
  hold_announce(ic, held(dest(2), 127));
  EXPECT_TRUE(ic.ingress_held.contains(dest(1)));
  EXPECT_FALSE(ic.ingress_held.contains(dest(2)));
}

TEST_F(IngressTest, ReleasesWaitForPenaltyThenGoFewestHopsFirstAtTheInterval) {
  ASSERT_TRUE(arrivals_start_burst(10, milliseconds(100)));
  base::MonoInstant burst_start = ic.burst_activated_at;
  hold_announce(ic, held(dest(1), 5));
  hold_announce(ic, held(dest(2), 2));
  hold_announce(ic, held(dest(3), 9));

  // Takes times counted from the start of the burst, not from the call before, so they have to be
  // given in ascending order.
  auto at = [&](double seconds_after_burst) {
    base::MonoInstant target = burst_start + std::chrono::duration_cast<base::MonoDuration>(
                                                 std::chrono::duration<double>(seconds_after_burst));
    clock.advance(target - clock.now_mono());
    return take_release_candidate(ic, clock);
  };
  EXPECT_FALSE(at(14.9));
  auto first = at(15.1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->destination_hash, dest(2));
  // 4.9 seconds after the first release is too early and 5.1 is enough; the third release is
  // tested with the same gaps, counted from the second.
  EXPECT_FALSE(at(20.0));
  auto second = at(20.2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->hops, 5);
  EXPECT_FALSE(at(25.1));
  auto third = at(25.3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->hops, 9);
  // The interval has long passed, so the empty result comes from the store having nothing left.
  EXPECT_FALSE(at(40.0));
  EXPECT_TRUE(ic.ingress_held.empty());
}

// A flood that never lets up stops releases only for the burst's minimum duration: after that
// a held newcomer gets its turn whatever the rate.
TEST_F(IngressTest, AFloodThatNeverLetsUpStopsReleasesOnlyForTheBurstsHold) {
  ASSERT_TRUE(arrivals_start_burst(10, milliseconds(100)));
  const base::MonoInstant burst_start = ic.burst_activated_at;
  hold_announce(ic, held(dest(1), 1));
  // The last round brings the clock to exactly 15 seconds, where nothing may be released yet; the
  // step after the loop makes it 15.1.
  while (clock.now_mono() - burst_start < std::chrono::seconds(15)) {
    clock.advance(milliseconds(100));
    arrive();
    EXPECT_FALSE(take_release_candidate(ic, clock)) << "released while the flood is young";
  }
  clock.advance(milliseconds(100));
  arrive();
  // The burst is still on when the release succeeds, so a release does not depend on the burst
  // ending.
  EXPECT_TRUE(ic.announce_burst_active);
  EXPECT_TRUE(take_release_candidate(ic, clock));
  EXPECT_TRUE(ic.ingress_held.empty());
}

// An identity that has used its allowance of new names waits for it, even once the burst has
// passed; another identity's announce goes first, whatever their hops.
TEST_F(IngressTest, ReleasesPassOverAnIdentityThatHasUsedItsAllowance) {
  clock.advance_seconds(7201);
  const base::Hash16 streamer = dest(0xEE);
  // Sixteen names at one instant use up the whole allowance, so the next is refused.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(admit_new_destination(ic, streamer, clock)) << i;
  EXPECT_FALSE(admit_new_destination(ic, streamer, clock));
  HeldAnnounce stream = held(dest(1), 1);
  stream.identity = streamer;
  hold_announce(ic, stream);
  // The newcomer is worse placed in both respects, with 9 hops against 1 and a later turn, so
  // being served first can only come from the streamer being passed over.
  HeldAnnounce newcomer = held(dest(2), 9);
  newcomer.identity = dest(0xAB);
  hold_announce(ic, newcomer);

  auto first = take_release_candidate(ic, clock);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->destination_hash, dest(2));
  // Long enough for the release interval, but it brings back only 5 / 60 of a name. With the 55
  // seconds below it is 60, a whole one.
  clock.advance_seconds(5);
  EXPECT_FALSE(take_release_candidate(ic, clock)) << "the streamer's allowance has not come back";
  clock.advance_seconds(55);
  auto second = take_release_candidate(ic, clock);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->destination_hash, dest(1));
}

TEST_F(IngressTest, DisabledControlNeverHoldsButStillRecordsArrivals) {
  ic.ingress_control = false;
  // Ten milliseconds apart is 100 a second, well above the 20 that start a burst on an old
  // interface. The 20 arrivals also fit in the ring, so none is overwritten before the count.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(arrive());
    clock.advance(milliseconds(10));
  }
  EXPECT_EQ(ic.announce_arrivals.size(), 20u);
}

TEST(InterfaceControlOverrides, CopiesParsableValuesAndIgnoresTheRest) {
  base::ManualClock clock;
  // Some values carry spaces or capitals that must not matter, and one is no number at all.
  std::map<std::string, std::string, std::less<>> config = {
      {"ic_burst_freq_new", "4.5"},      {"ic_burst_freq", " 12 "},        {"ic_pr_burst_freq_new", "2"},
      {"ic_pr_burst_freq", "6.25"},      {"ic_new_time", "600"},           {"ic_burst_hold", "30"},
      {"ic_burst_penalty", "45"},        {"ic_max_held_announces", "16"}, {"ic_held_release_interval", "1.5"},
      {"ec_pr_freq", "fast"},            {"ingress_control", "Off"},       {"egress_control", "yes"},
  };
  // Captures config by reference, so assigning a new map below changes what the same lookup
  // returns.
  ConfigLookup lookup = [&](std::string_view key) -> std::optional<std::string> {
    auto it = config.find(key);
    if (it == config.end()) return std::nullopt;
    return it->second;
  };

  IngressControl ic = new_ingress_control(clock);
  apply_interface_control_overrides(ic, lookup, 0);
  EXPECT_EQ(ic.ic_burst_freq_new, 4.5);
  EXPECT_EQ(ic.ic_burst_freq, 12.0);
  EXPECT_EQ(ic.ic_pr_burst_freq_new, 2.0);
  EXPECT_EQ(ic.ic_pr_burst_freq, 6.25);
  EXPECT_EQ(ic.ic_new_time, 600.0);
  EXPECT_EQ(ic.ic_burst_hold, 30.0);
  EXPECT_EQ(ic.ic_burst_penalty, 45.0);
  EXPECT_EQ(ic.ic_max_held_announces, 16u);
  EXPECT_EQ(ic.ic_held_release_interval, 1.5);
  EXPECT_EQ(ic.ec_pr_freq, 5.0) << "unparsable value keeps the default";
  EXPECT_FALSE(ic.ingress_control);
  EXPECT_TRUE(ic.egress_control);

  // A negative count, an unknown word and a value that is not a number are each ignored, which
  // leaves 256, true and 7200.
  config = {{"ic_max_held_announces", "-3"}, {"ingress_control", "maybe"}, {"ic_new_time", "nan"}};
  // Starts from the defaults again, or values from the first configuration would still be in
  // place.
  ic = new_ingress_control(clock);
  apply_interface_control_overrides(ic, lookup, 1);
  EXPECT_EQ(ic.ic_max_held_announces, 256u);
  EXPECT_TRUE(ic.ingress_control);
  EXPECT_EQ(ic.ic_new_time, 7200.0);

  config = {{"ingress_control", "true"}};
  ic = new_ingress_control(clock);
  apply_interface_control_overrides(ic, lookup, 2);
  EXPECT_FALSE(ic.ingress_control) << "interfaces of kind above 1 run without ingress control";
}

TEST(InterfaceControlOverrides, ReadsEveryBooleanWord) {
  base::ManualClock clock;
  const std::pair<const char*, bool> words[] = {{"true", true}, {"yes", true}, {"1", true},   {"on", true},
                                                {"false", false}, {"no", false}, {"0", false}, {"off", false},
                                                {"TRUE", true},   {"No", false}};
  for (const auto& [word, value] : words) {
    IngressControl ic = new_ingress_control(clock);
    // Starts at the opposite value, so a word that is not recognised leaves it wrong and fails the
    // test.
    ic.egress_control = !value;
    apply_interface_control_overrides(
        ic, [&](std::string_view key) -> std::optional<std::string> {
          if (key == "egress_control") return std::string(word);
          return std::nullopt;
        },
        0);
    EXPECT_EQ(ic.egress_control, value) << word;
  }
}

}  // namespace ingress_test
}  // namespace rns::transport
