#include "rns-transport/actor/memory_release.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "rns-transport/actor/actor_loop.hpp"
#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/maintenance.hpp"

namespace rns::transport {
namespace memory_release_test {

using testing::ActorTest;
using testing::kStart;

// Interfaces registered and deregistered at the given offsets (seconds from the start), with
// maintenance passes every second up to `until`: the offsets of the passes that released.
struct Departures {
  const char* name;
  std::vector<double> at;
  double until;
  std::vector<double> releases;
};

class MemoryReleaseTest : public ActorTest {
 protected:
  std::vector<double> run(const Departures& c) {
    state.blocking_runner = [](std::function<void()>) {};
    std::vector<double> released;
    size_t next = 0;
    uint64_t id = 1;
    for (double t = 0; t <= c.until; t += 1.0) {
      for (; next < c.at.size() && c.at[next] <= t; ++next, ++id) {
        add(id);
        handle_message(state, cmd::DeregisterInterface{id});
      }
      const uint64_t before = state.memory_releases;
      run_maintenance_pass(state);
      if (state.memory_releases > before) released.push_back(t);
      clock->advance(std::chrono::seconds(1));
    }
    return released;
  }
};

std::vector<double> every(double from, double step, size_t count) {
  std::vector<double> out;
  for (size_t i = 0; i < count; ++i) out.push_back(from + step * static_cast<double>(i));
  return out;
}

TEST_F(MemoryReleaseTest, ReleasesOnceAfterManyInterfacesWent) {
  const Departures cases[] = {
      // A crowd leaving at once: once, when departures have paused, and again once what it
      // left behind has expired.
      {"crowd", every(0, 0, 1000), 140, {kDepartureLull, kDepartureLull + kFollowUpRelease}},
      // Two crowds far apart: once after each.
      {"two crowds", [] {
         auto at = every(0, 0, 40);
         for (double t : every(20, 0, 40)) at.push_back(t);
         return at;
       }(), 40, {kDepartureLull, 20 + kDepartureLull}},
      // A few leaving now and then: the heap they held is small, nothing is handed back.
      {"a few", every(0, 10, kReleaseAfterDepartures - 1), 400, {}},
      // Steady churn, one a second, never pausing: once a limit after the first.
      {"churn", every(0, 1, 100), 99, {kDepartureReleaseLimit}},
  };
  for (const Departures& c : cases) {
    SCOPED_TRACE(c.name);
    state = new_transport_state(clock).first;
    EXPECT_EQ(run(c), c.releases);
  }
}

TEST(FreeHeapTest, ReleasesOnlyWhatHasBeenFreedSinceTheLeastSeen) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Look {
    size_t free_mib;
    bool release;
  };
  // Free heap as the periodic look finds it; after a release the floor is what is left free.
  const Look looks[] = {
      {30, false},  // the first look: the floor
      {33, false},  // less than 4 MiB more
      {20, false},  // the heap grew into its free pages: a lower floor
      {24, true},   // 4 MiB freed since
      {24, false},  // nothing new: no second trim of the same pages
  };
  size_t floor = SIZE_MAX;
  for (const Look& look : looks) {
    SCOPED_TRACE(look.free_mib);
    EXPECT_EQ(free_heap_calls_for_release(look.free_mib * kMiB, floor), look.release);
    if (look.release) floor = look.free_mib * kMiB;
  }
}

TEST_F(MemoryReleaseTest, ThePendingReleaseEndsTheActorsRest) {
  for (uint64_t id = 1; id <= kReleaseAfterDepartures; ++id) {
    add(id);
    handle_message(state, cmd::DeregisterInterface{id});
  }
  const auto due = memory_release_due(state);
  ASSERT_TRUE(due.has_value());
  EXPECT_DOUBLE_EQ(*due, clock->now_timestamp() + kDepartureLull);
  state.blocking_runner = [](std::function<void()>) {};
  ASSERT_TRUE(release_memory_if_due(state, *due));
  // The follow-up ends a rest too, and is the last.
  const auto follow_up = memory_release_due(state);
  ASSERT_TRUE(follow_up.has_value());
  EXPECT_DOUBLE_EQ(*follow_up, *due + kFollowUpRelease);
  EXPECT_FALSE(release_memory_if_due(state, *follow_up - 1.0));
  ASSERT_TRUE(release_memory_if_due(state, *follow_up));
  EXPECT_FALSE(memory_release_due(state).has_value());
}

}  // namespace memory_release_test
}  // namespace rns::transport
