/*
 * Drives BluetoothContext against a fake BlueZ world on a clock the tests control. A test starts
 * pair_device or request_passkey as a task, runs the loop until a diagnostic line shows how far it
 * got, then submits, cancels or lets time pass. It checks the result, the finished event and the
 * calls the fake counted. The last tests cover the shared session, the diagnostic broadcast, the
 * stop registry and the interruptible sleep.
 */
#include "rns-interface/ble/rnode/context.hpp"

#include "rns-interface/ble/rnode/fake_ble_testing.hpp"

#include <gtest/gtest.h>

namespace rns::iface::ble {
namespace {

using namespace std::chrono_literals;
using testing::BleFixture;

// Subscribes to prompts and finished events before a test begins, since a broadcast sent with no
// listener is lost.
class BlePairingTest : public ::testing::Test, public BleFixture {
 protected:
  void SetUp() override {
    device = world.add();
    prompts.emplace(context.subscribe_prompts());
    finished.emplace(context.subscribe_finished());
  }
  // Empties the queue, so a second call returns just the prompts that came in between.
  std::vector<BlePasskeyPrompt> take_prompts() {
    std::vector<BlePasskeyPrompt> out;
    while (auto p = prompts->try_recv()) out.push_back(*p);
    return out;
  }
  std::vector<BlePairingFinished> take_finished() {
    std::vector<BlePairingFinished> out;
    while (auto f = finished->try_recv()) out.push_back(*f);
    return out;
  }
  std::shared_ptr<testing::FakeDevice> device;
  std::optional<base::BroadcastReceiver<BlePasskeyPrompt>> prompts;
  std::optional<base::BroadcastReceiver<BlePairingFinished>> finished;
};

// The bonded check comes before the agent and the attempt, so this path registers nothing, sends
// no event and leaves id 1 for the next call.
TEST_F(BlePairingTest, BondedDeviceIsNotPairedAgainAndUsesNoAttempt) {
  device->paired = true;
  auto first = start(context.pair_device(device->address));
  EXPECT_EQ(finish(first), false);
  EXPECT_TRUE(saw("[pair][linux] already bonded with AA:BB:CC:DD:EE:01 (is_paired check 0.00s)"));
  EXPECT_EQ(world.agent_registrations, 0);
  EXPECT_TRUE(take_finished().empty());
  // The next real attempt still gets id 1.
  device->paired = false;
  // With a passkey set, the fake asks the agent during Pair; without one, as in the next test's
  // first call, Pair succeeds with no prompt.
  device->passkey = 123456;
  auto second = start(context.pair_device(device->address));
  ASSERT_TRUE(run_until([&] { return !take_prompts().empty() || saw("request_passkey attempt=1"); }));
  EXPECT_TRUE(context.submit_passkey(123456));
  EXPECT_EQ(finish(second), true);
  auto done = take_finished();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].attempt_id, 1u);
  EXPECT_EQ(done[0].status, "ok");
}

// An error while reading the paired state must not block pairing: the first call still pairs, as
// attempt 1, and the second becomes attempt 2.
TEST_F(BlePairingTest, FailedPairedReadPairsAndIdsCountUp) {
  device->paired_read_fails = true;
  auto first = start(context.pair_device(device->address));
  EXPECT_EQ(finish(first), true);
  EXPECT_TRUE(saw("[pair][linux] is_paired=false in"));
  EXPECT_TRUE(saw("[pair][linux] paired ok attempt=1 with AA:BB:CC:DD:EE:01 in 0.00s"));
  device->paired = false;
  device->passkey = 1;
  auto second = start(context.pair_device(device->address));
  ASSERT_TRUE(run_until([&] { return saw("request_passkey attempt=2 device=AA:BB:CC:DD:EE:01"); }));
  // The submission returns true because the waiting request took the value. The mismatch shows up
  // later, as Pair's error.
  EXPECT_TRUE(context.submit_passkey(2));  // the wrong passkey
  auto result = finish(second);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "BLE pairing failed: org.bluez.Error.AuthenticationFailed");
  // Two attempts share one agent registration and one session.
  EXPECT_EQ(world.agent_registrations, 1);
  EXPECT_EQ(world.session_opens, 1);
}

TEST_F(BlePairingTest, PasskeyRequestAndSubmissionsOutsideTheirTurn) {
  // No attempt at all: refused.
  auto lone = start(context.request_passkey(device->address));
  EXPECT_EQ(finish(lone), std::unexpected(PasskeyRefusal::Canceled));
  EXPECT_TRUE(saw("[pair][linux] request_passkey rejected (no active attempt) device=AA:BB:CC:DD:EE:01"));
  // With no attempt there is no sender to take, so the passkey is turned down at once.
  EXPECT_FALSE(context.submit_passkey(1));

  device->passkey = 424242;
  device->pair_hangs = false;
  // The agent is asked only once Pair runs; a submission before that finds nobody waiting.
  world.agent_failures = 0;
  auto attempt = start(context.pair_device(device->address));
  base::async_test::run_ready(io);
  ASSERT_TRUE(run_until([&] { return saw("request_passkey attempt=1"); }));
  auto shown = take_prompts();
  // One request gives one prompt, carrying the device address as text for the user.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].device, "AA:BB:CC:DD:EE:01");
  EXPECT_TRUE(context.submit_passkey(424242));
  EXPECT_FALSE(context.submit_passkey(424242));  // the request took one already
  EXPECT_EQ(finish(attempt), true);
  EXPECT_TRUE(saw("[pair][linux] passkey received from user"));
}

TEST_F(BlePairingTest, SubmissionBeforeTheRequestLeavesItWaiting) {
  device->passkey = 7;
  device->pair_hangs = true;  // Pair never asks: the attempt sits in its wait
  auto attempt = start(context.pair_device(device->address));
  ASSERT_TRUE(run_until([&] { return saw("device.pair() start attempt=1"); }));
  // The attempt exists but no request has stored a sender yet. The 7 is dropped, not kept for
  // later.
  EXPECT_FALSE(context.submit_passkey(7));
  // BlueZ asks now: the request waits for a new submission.
  auto request = start(context.request_passkey(device->address));
  // Still waiting after a second, the request shows that it did not pick up the early submission.
  pass(1s);
  EXPECT_FALSE(request.ready());
  EXPECT_TRUE(context.submit_passkey(7));
  EXPECT_EQ(finish(request), 7u);
  // Pair hangs in this test, so without the cancel the attempt would last until its 60 s limit.
  context.cancel_pairing();
  (void)finish(attempt);
}

// One cancel has to end two waits: the passkey request, by dropping its sender, and the race
// around Pair, by the signal. The device is then told once to stop pairing.
TEST_F(BlePairingTest, CancelDuringThePrompt) {
  device->passkey = 5;
  auto attempt = start(context.pair_device(device->address));
  ASSERT_TRUE(run_until([&] { return saw("request_passkey attempt=1"); }));
  context.cancel_pairing();
  auto result = finish(attempt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "BLE pairing cancelled");
  EXPECT_TRUE(saw("[pair][linux] passkey channel cancelled"));
  EXPECT_TRUE(saw("[pair][linux] cancel requested"));
  EXPECT_TRUE(saw("[pair][linux] pair cancelled by user attempt=1 after"));
  auto done = take_finished();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, "BLE pairing cancelled");
  EXPECT_EQ(device->cancel_pairing_calls, 1);
  // Nothing is pending now: a second cancel only writes its line.
  context.cancel_pairing();
  collect();
  EXPECT_EQ(count("[pair][linux] cancel requested"), 2u);
  // The attempt was removed when it ended, so even the right passkey finds nobody waiting.
  EXPECT_FALSE(context.submit_passkey(5));
}

TEST_F(BlePairingTest, NewerAttemptCancelsTheOlderAndKeepsItsState) {
  auto other = world.add(std::make_shared<testing::FakeDevice>());
  other->address = {1, 2, 3, 4, 5, 6};
  other->path = "/org/bluez/hci0/dev_01_02_03_04_05_06";
  // The older attempt can't finish by itself, so its early end has to come from the newer one.
  device->pair_hangs = true;
  other->passkey = 99;
  auto older = start(context.pair_device(device->address));
  ASSERT_TRUE(run_until([&] { return saw("device.pair() start attempt=1"); }));
  auto newer = start(context.pair_device(other->address));
  auto first = finish(older);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "BLE pairing cancelled");
  // The older attempt's end left the newer one's state: its request still reaches the user.
  ASSERT_TRUE(run_until([&] { return saw("request_passkey attempt=2"); }));
  EXPECT_TRUE(context.submit_passkey(99));
  EXPECT_EQ(finish(newer), true);
}

// Pair's 60 s start before the prompt's 60 s, so the result is the pairing timeout and not a
// refused passkey. At 59 s the attempt is still open, and the 2 s allowed next cover the limit.
TEST_F(BlePairingTest, SixtySecondLimitEndsTheAttemptBeforeTheRequest) {
  device->passkey = 5;
  auto attempt = start(context.pair_device(device->address));
  ASSERT_TRUE(run_until([&] { return saw("request_passkey attempt=1"); }));
  pass(59s);
  EXPECT_FALSE(attempt.ready());
  auto result = finish(attempt, 2s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "BLE pairing timed out. Did you enter the 6-digit passkey shown on the RNode when the system prompted?");
  EXPECT_TRUE(saw("[pair][linux] pair timed out after 60s attempt=1"));
  EXPECT_EQ(device->cancel_pairing_calls, 1);
}

// Registration comes before start_attempt, so its failure sends no finished event and the
// following call is attempt 1.
TEST_F(BlePairingTest, AgentRegistrationFailsOnceThenWorks) {
  world.agent_failures = 1;
  auto first = start(context.pair_device(device->address));
  auto failed = finish(first);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "bluez register_agent: org.bluez.Error.AlreadyExists");
  EXPECT_TRUE(take_finished().empty());
  auto second = start(context.pair_device(device->address));
  EXPECT_EQ(finish(second), true);
  // The count includes the failed registration: one refused, one accepted.
  EXPECT_EQ(world.agent_registrations, 2);
  EXPECT_TRUE(saw("paired ok attempt=1"));  // the failed call took no id
}

// A failed open is not remembered, so a later call tries again. The two callers after it start
// before either has finished and must end up with the same session object.
TEST_F(BlePairingTest, SessionAbsentThenPresentAndSharedByConcurrentCallers) {
  world.session_error = "Could not connect: No such file or directory";
  auto absent = start(context.shared_session());
  auto error = finish(absent);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "bluez session: Could not connect: No such file or directory");
  world.session_error.clear();
  auto a = start(context.shared_session());
  auto b = start(context.shared_session());
  auto first = finish(a);
  auto second = finish(b);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(world.session_opens, 2);  // one failed, one made
}

// A listener gets just the lines sent after it subscribed; "early" is neither stored nor replayed.
TEST(BleCommonTest, DiagnosticLineBeforeAnyListenerIsDropped) {
  base::ManualTimers timers;
  testing::FakeWorld world(timers);
  BluetoothContext context(world.factory(), timers);
  context.emit_diag("early");
  auto listener = context.subscribe_diag();
  context.emit_diag("late");
  auto got = listener.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "late");
  EXPECT_FALSE(listener.try_recv());
}

// Registering id 3 again replaces its flag, so stop(3) clears the second flag and leaves the first
// set. Once the entry is removed, stop(3) returns false.
TEST(BleCommonTest, StopRegistry) {
  base::ManualTimers timers;
  testing::FakeWorld world(timers);
  BluetoothContext context(world.factory(), timers);
  auto first = context.register_stop_flag(3);
  auto second = context.register_stop_flag(3);
  EXPECT_TRUE(context.stop(3));
  EXPECT_TRUE(first->load());  // replaced: no longer reachable
  EXPECT_FALSE(second->load());
  context.remove_stop_flag(3);
  context.remove_stop_flag(3);  // absent: nothing changes
  EXPECT_FALSE(context.stop(3));
}

TEST_F(BlePairingTest, SleepWhileRunning) {
  struct Case {
    base::MonoDuration clear_after;  // negative: already cleared; zero: never
    bool stopped;
    base::MonoDuration ends_at;
  };
  // An undisturbed sleep lasts its full 5 s and returns false. A flag cleared at 2.5 s is noticed
  // at the next check, at 3 s, and one already clear ends the sleep at once; both return true.
  const Case cases[] = {{0s, false, 5s}, {2500ms, true, 3s}, {-1s, true, 0s}};
  for (const auto& c : cases) {
    auto running = new_flag(c.clear_after >= 0s);
    const base::MonoInstant begin = timers.now();
    auto sleeping = start(sleep_while_running(timers, 5s, running));
    std::optional<base::MonoDuration> ended;
    run_until([&] {
      if (c.clear_after > 0s && timers.now() - begin >= c.clear_after) running->store(false);
      // Keeps the first moment the sleep is seen finished, measured from its start on the test
      // clock.
      if (sleeping.ready() && !ended) ended = timers.now() - begin;
      return ended.has_value();
    }, 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(sleeping.get(), c.stopped);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*ended),
              std::chrono::duration_cast<std::chrono::milliseconds>(c.ends_at));
  }
}

}  // namespace
}  // namespace rns::iface::ble
