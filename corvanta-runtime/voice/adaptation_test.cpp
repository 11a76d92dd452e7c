/*
 * Replays call histories against the switching rules with made-up instants, so minutes of gating
 * are tested without waiting. Each table step feeds reports into the state, runs one plan and
 * notes any switch as if it had been sent. A second test runs the whole coroutine over a real
 * channel, once with the receiver gone and once with it alive, and compares events and state.
 */
#include "corvanta-runtime/voice/adaptation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/sync/channel.hpp"
#include "lxst-telephony/service/commands.hpp"
#include "corvanta-runtime/voice/events.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::voice {
namespace {

using namespace std::chrono_literals;
namespace tel = lxst::telephony;

// The trailing defaults let most rows stop at the expected switch. In these rows 0x40, 0x50 and
// 0x60 are medium, high and max, and status 6 is an established call.
struct AdaptStep {
  int at_ms;        // since the case began
  uint64_t drops;   // dropped frames reported just before the check
  uint32_t profile; // the snapshot's profile
  uint8_t link;
  uint32_t expect;  // the switch asked for; 0: none
  int32_t status = 6;
  bool heard = false;  // the far end's audio decoded just before the check
};

struct AdaptCase {
  const char* name;
  std::vector<AdaptStep> steps;
  bool outgoing = true;
};

// Repeats one byte over the whole hash, so different small numbers stand for different links.
base::Hash16 adapt_link(uint8_t byte) {
  base::Hash16 hash{};
  hash.fill(byte);
  return hash;
}

TEST(VoiceProfileAdaptation, StepsFollowDropsAndTheTimeGates) {
  // In the first case the switch at 0 starts the 20 s gate. Drops reach 4 at 10000 and are kept,
  // so 19999 still waits and 20000 steps down without a new drop. In the pending case the 12 s
  // gate is over at 13000, but the snapshot still shows 0x40 instead of the requested 0x50. In the
  // last case the drops reported at 30000 are ignored because link 1 is still tracked; those at
  // 60000 count but wait until the caller is heard at 61000.
  const std::vector<AdaptCase> cases = {
      {"three drops change nothing, the fourth 20 s after the last switch steps max down",
       {{0, 0, 0x40, 1, 0x50},  // a fresh call on medium steps up at once
        {1000, 0, 0x50, 1, 0},  // the switch took effect
        {1500, 0, 0x60, 1, 0},  // someone else moved it to max
        {2000, 3, 0x60, 1, 0},
        {10000, 1, 0x60, 1, 0},  // four, but within 20 s of the switch
        {19999, 0, 0x60, 1, 0},
        {20000, 0, 0x60, 1, 0x50}}},
      {"drops at medium block every later step up",
       {{0, 4, 0x50, 1, 0},  // tracking starts with the counter at 0
        {0, 4, 0x50, 1, 0x40},
        {1000, 0, 0x40, 1, 0},
        {2000, 1, 0x40, 1, 0},
        {100000, 0, 0x40, 1, 0},
        {1000000, 9, 0x40, 1, 0}}},
      {"no step up within 60 s of a step down",
       {{0, 0, 0x50, 1, 0},
        {0, 4, 0x50, 1, 0x40},
        {1000, 0, 0x40, 1, 0},
        {59999, 0, 0x40, 1, 0},
        {60000, 0, 0x40, 1, 0x50}}},
      {"high without drops stays", {{0, 0, 0x50, 1, 0}, {600000, 0, 0x50, 1, 0}}},
      {"a snapshot on another link restarts tracking but keeps the last switch time",
       {{0, 0, 0x50, 1, 0},
        {0, 4, 0x50, 1, 0x40},
        {5000, 0, 0x50, 2, 0},
        {10000, 4, 0x50, 2, 0},
        {20000, 0, 0x50, 2, 0x40}}},
      {"a pending switch waits for its snapshot",
       {{0, 0, 0x40, 1, 0x50}, {13000, 0, 0x40, 1, 0}, {14000, 0, 0x50, 1, 0}}},
      {"bandwidth and latency profiles are never touched",
       {{0, 0, 0x10, 1, 0}, {1000, 50, 0x10, 1, 0}, {2000, 50, 0x20, 1, 0}, {3000, 50, 0x30, 1, 0},
        {4000, 50, 0x70, 1, 0}, {5000, 50, 0x80, 1, 0}}},
      {"a call not yet established is left alone", {{0, 0, 0x40, 1, 0, 4}, {1000, 9, 0x60, 1, 0, 5}}},
      // A callee that answered on the default before the caller's choice came asks for nothing
      // until the caller's audio decodes: by then the choice has arrived.
      {"a callee on medium steps up only once it heard the caller",
       {{0, 0, 0x40, 1, 0}, {1000, 0, 0x40, 1, 0}, {2000, 0, 0x40, 1, 0x50, 6, true}},
       false},
      {"a callee's drops wait for the caller too",
       {{0, 0, 0x50, 1, 0}, {1000, 9, 0x50, 1, 0}, {2000, 0, 0x50, 1, 0x40, 6, true}},
       false},
      {"a callee moved to the caller's profile hears it there and keeps it",
       {{0, 0, 0x40, 1, 0}, {500, 0, 0x80, 1, 0}, {1000, 0, 0x80, 1, 0, 6, true}, {60000, 0, 0x80, 1, 0}},
       false},
      {"a callee's new call must be heard again",
       {{0, 0, 0x50, 1, 0},
        {1000, 4, 0x50, 1, 0x40, 6, true},
        {30000, 4, 0x50, 2, 0},
        {60000, 4, 0x50, 2, 0},
        {61000, 0, 0x50, 2, 0x40, 6, true}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, so no gate, hold or drop count carries over from the one
    // before.
    ProfileAdaptationState state;
    // The starting point does not matter, since the rules only compare instants with one another.
    const base::MonoInstant start{std::chrono::hours(1)};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      const base::MonoInstant now = start + std::chrono::milliseconds(step.at_ms);
      // Reports come before the check, and the state ignores them until a link is tracked. That is
      // why a first step with four drops still begins at zero.
      if (step.heard) state.heard(adapt_link(step.link));
      state.add_dropped(adapt_link(step.link), step.drops);
      const tel::CallSnapshot call{.status = step.status,
                                   .profile = step.profile,
                                   .link_id = adapt_link(step.link),
                                   .outgoing = static_cast<uint8_t>(c.outgoing)};
      const auto target = plan_profile_switch(state, call, now);
      // Zero can stand for no switch because it is not among the possible targets.
      EXPECT_EQ(target.value_or(0), step.expect);
      // Plays the part of a successful send; without it no switch would ever be pending and the
      // time gates would never close.
      if (target) note_profile_switch(state, *target, now);
    }
  }
}

TEST(VoiceProfileAdaptation, ASentSwitchIsReportedAndAFailedOneChangesNothing) {
  harness::RuntimeFixture fx;
  const tel::CallSnapshot call{.status = 6, .profile = 0x40, .link_id = adapt_link(7), .outgoing = 1};
  ProfileAdaptationState state;
  {
    // Moving the receiver into a variable of the inner block destroys it there, so the send that
    // follows has nobody to reach and fails.
    auto [tx, rx] = base::channel<tel::TelephonyCommand>(1);
    { auto gone = std::move(rx); }
    fx.drive(adapt_voice_profile(fx.state(), tx, call, state));
    EXPECT_TRUE(fx.emitter().events().empty());
    // Planning has already begun to track the link, but neither a pending profile nor a switch
    // time may remain.
    EXPECT_EQ(state.pending, kNoVoiceProfile);
    EXPECT_FALSE(state.last_switch);
  }
  // Room for one command lets the send finish before anything is received. The same state is used
  // again, which shows that the failed attempt does not hold back the next.
  auto [tx, rx] = base::channel<tel::TelephonyCommand>(1);
  fx.drive(adapt_voice_profile(fx.state(), tx, call, state));
  auto sent = rx.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::get<tel::command::SwitchProfile>(*sent).profile, 0x50u);
  const auto updates = fx.emitter().named("voice_call_update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].payload, profile_adaptation_payload(call.link_id, 0x40, 0x50));
  // Still pending, because no later snapshot has confirmed the new profile.
  EXPECT_EQ(state.pending, 0x50u);
}

}  // namespace
}  // namespace corvanta::runtime::voice
