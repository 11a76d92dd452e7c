/*
 * Checks the service's timing and published outcomes on a ServiceBench, where a test moves the
 * clock by hand and reads back the events and the packets sent. Some tests call a tick or a
 * command directly; others start the running task, so that its idle sleep and its stop sequence
 * are covered as well. Several tests read and discard earlier packets or events first, so that
 * later checks see just the step under test.
 */
#include "lxst-telephony/service/service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/sync/task.hpp"
#include "lxst-telephony/service/service_testing.hpp"
#include "rns-identity/identity.hpp"

namespace lxst::telephony {
namespace {

using namespace std::chrono_literals;
using testing::ServiceBench;
using testing::error_texts;
using testing::only;

// The instants (seconds from the start) at which the service queued its announce.
std::vector<int64_t> announce_times(ServiceBench& bench, base::MonoDuration until, base::MonoDuration step,
                                    const std::function<void(int64_t)>& at_second = {}) {
  // Each round runs the hook, then a tick, then reads what was sent, so a command given in the
  // hook counts for the same second. Reading bench.sent() also empties it; otherwise the first
  // announce would be counted again in every later second.
  std::vector<int64_t> times;
  const base::MonoInstant start = bench.now();
  const Hash16 own = bench.service().core.destination_hash;
  for (base::MonoDuration t{}; t <= until; t += step) {
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(bench.now() - start).count();
    if (at_second) at_second(second);
    bench.tick();
    if (!testing::outbound_to(bench.sent(), own).empty()) times.push_back(second);
    bench.advance(step);
  }
  return times;
}

TEST(TelephonyServiceTest, AnnouncesInABurstThenOnTheLongInterval) {
  ServiceBench bench;
  // The announce at 0 s is followed by six more at 5 s steps. The one at 30 s finds the burst used
  // up and plans 30 + 10800 = 10830. The extra 60 s leave room to reach it and to catch a stray
  // one after it.
  const auto times = announce_times(bench, 10800s + 60s, 1s);
  EXPECT_EQ(times, (std::vector<int64_t>{0, 5, 10, 15, 20, 25, 30, 10830}));
}

// With no link and no call the running service does not tick: it must still wake for each
// announce, and for a command, on time.
TEST(TelephonyServiceTest, AnIdleRunningServiceStillAnnouncesOnTimeAndAnswersCommands) {
  ServiceBench bench;
  bench.start();
  const Hash16 own = bench.service().core.destination_hash;
  const base::MonoInstant start = bench.now();
  std::vector<int64_t> times;
  // No tick is called here: the task has to wake by itself in the second an announce falls due.
  for (int64_t second = 0; second <= 10860; ++second) {
    // At 40 s the burst is over and the next announce stands at 10830; the command moves it to 40
    // + 10800 = 10840.
    if (second == 40) {
      ASSERT_TRUE(bench.commands().try_send(command::Announce{}));
    }
    bench.run_ready();
    if (!testing::outbound_to(bench.sent(), own).empty())
      times.push_back(std::chrono::duration_cast<std::chrono::seconds>(bench.now() - start).count());
    bench.advance(1s);
  }
  EXPECT_EQ(times, (std::vector<int64_t>{0, 5, 10, 15, 20, 25, 30, 40, 10840}));
}

TEST(TelephonyServiceTest, AnnounceCommandEndsTheBurst) {
  ServiceBench bench;
  // At 2 s the next burst announce is planned for 5 s. The command clears the burst, so nothing
  // goes out from 5 to 30 s and the next one comes at 2 + 10800 = 10802.
  const auto times = announce_times(bench, 10802s + 30s, 1s, [&](int64_t second) {
    if (second == 2) bench.command(command::Announce{});
  });
  // The command's own announce at 2 s is queued before that second's tick.
  EXPECT_EQ(times, (std::vector<int64_t>{0, 2, 10802}));
}

TEST(TelephonyServiceTest, AnnounceThatCannotBeSignedIsRetriedEverySecond) {
  const auto full = rns::identity::identity_generate();
  // An identity made from the public key alone cannot sign, so each announce attempt fails.
  auto public_only = rns::identity::identity_from_public_key(full.public_key());
  ASSERT_TRUE(public_only);
  ServiceBench bench({}, std::move(*public_only));
  std::vector<size_t> errors_per_tick;
  for (int i = 0; i < 6; ++i) {
    bench.tick();
    const auto errors = error_texts(bench.events());
    for (const auto& text : errors) EXPECT_EQ(text, "local identity does not contain a signing key");
    errors_per_tick.push_back(errors.size());
    bench.advance(500ms);
  }
  // The ticks fall at 0, 0.5, 1, 1.5, 2 and 2.5 s. The failure at 0 s plans the retry for 1 s, so
  // the tick at 0.5 s is quiet, and the pattern repeats.
  EXPECT_EQ(errors_per_tick, (std::vector<size_t>{1, 0, 1, 0, 1, 0}));
}

TEST(TelephonyServiceTest, CommandsWithoutTheirCallReportTheirOwnOutcome) {
  // The error texts must match in full and in order; check may be null where they say enough.
  struct Case {
    std::string name;
    std::function<void(ServiceBench&)> arrange;
    TelephonyCommand command;
    std::vector<std::string> errors;
    std::function<void(ServiceBench&, const std::vector<TelephonyEvent>&)> check;
  };
  // Lambdas below capture this by reference, so it has to outlive the cases.
  const Hash16 callee{0xEE};
  std::vector<Case> cases;
  cases.push_back({"hang-up with nothing", [](ServiceBench&) {}, command::Hangup{}, {"no active call"},
                   [](ServiceBench&, const auto& events) { EXPECT_EQ(events.size(), 1u); }});
  // Without a call, as in the case above; the flag alone turns the error into silence.
  cases.push_back({"hang-up that crossed the call's end is done", [](ServiceBench&) {},
                   command::Hangup{.ended_is_done = true}, {},
                   [](ServiceBench&, const auto& events) { EXPECT_TRUE(events.empty()); }});
  // The dial is planted straight into the service's state, so no resolver has to run.
  cases.push_back({"hang-up during a dial cancels it",
                   [&](ServiceBench& b) { b.service().pending_dial = PendingDial{0x50, callee}; }, command::Hangup{},
                   {},
                   [&](ServiceBench& b, const auto& events) {
                     const auto failed = only<event::DialFailed>(events);
                     ASSERT_EQ(failed.size(), 1u);
                     EXPECT_EQ(failed[0].reason, "cancelled");
                     EXPECT_EQ(failed[0].destination, callee);
                     EXPECT_FALSE(b.service().pending_dial);
                   }});
  cases.push_back({"switch profile without a call", [](ServiceBench&) {}, command::SwitchProfile{0x50},
                   {"no active call"}, nullptr});
  cases.push_back({"switch profile while ringing",
                   [](ServiceBench& b) { b.ringing_call(b.incoming_link()); }, command::SwitchProfile{0x50},
                   {"active call is not established"}, nullptr});
  // The bench's call already uses 0x40, so there are no effects, yet the activity and the state
  // are still published.
  cases.push_back({"switch to the same profile sends nothing",
                   [](ServiceBench& b) { b.established_call(b.incoming_link()); }, command::SwitchProfile{0x40}, {},
                   [](ServiceBench& b, const auto& events) {
                     ASSERT_EQ(events.size(), 2u);
                     EXPECT_TRUE(std::get<CallActivity>(events[0]).effects.empty());
                     EXPECT_TRUE(std::holds_alternative<event::CallStateChanged>(events[1]));
                     EXPECT_TRUE(b.sent().empty());
                   }});
  // Two effects but one packet: the signal goes to the peer, while ProfileChanged stays on this
  // side.
  cases.push_back({"switch to another profile tells the peer",
                   [](ServiceBench& b) { b.established_call(b.incoming_link()); }, command::SwitchProfile{0x50}, {},
                   [](ServiceBench& b, const auto& events) {
                     const auto& activity = std::get<CallActivity>(events.at(0));
                     ASSERT_EQ(activity.effects.size(), 2u);
                     EXPECT_EQ(activity.effects[0].kind, CallEffect::Kind::SendSignal);
                     EXPECT_EQ(activity.effects[0].signal.value, 0x50u);
                     EXPECT_EQ(activity.effects[1].kind, CallEffect::Kind::ProfileChanged);
                     EXPECT_EQ(b.service().engine.call->profile, 0x50u);
                     EXPECT_EQ(b.sent().size(), 1u);
                   }});
  cases.push_back({"caller policy emits nothing", [](ServiceBench&) {},
                   command::SetCallerPolicy{{Hash16{0xB1}}, CallerPolicy::allow_none()}, {},
                   [](ServiceBench& b, const auto& events) {
                     EXPECT_TRUE(events.empty());
                     EXPECT_EQ(b.service().engine.policy, CallerPolicy::allow_none());
                   }});
  // No error comes back: the activity has no effects and the call keeps its status.
  cases.push_back({"answer on an outgoing call changes nothing",
                   [](ServiceBench& b) { start_outgoing_call(b.service().engine, Hash16{1}, Hash16{2}, 0x50); },
                   command::Answer{}, {},
                   [](ServiceBench& b, const auto& events) {
                     ASSERT_EQ(events.size(), 2u);
                     EXPECT_TRUE(std::get<CallActivity>(events[0]).effects.empty());
                     EXPECT_EQ(b.service().engine.call->status, 2);
                   }});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each case, so no state carries over.
    ServiceBench bench;
    c.arrange(bench);
    // Discards the packets that arranging sent, so that check sees those of the command alone.
    bench.sent();
    bench.command(std::move(c.command));
    const auto events = bench.events();
    EXPECT_EQ(error_texts(events), c.errors);
    if (c.check) c.check(bench, events);
  }
}

TEST(TelephonyServiceTest, RingEndsAfterSixtySecondsWithoutRejecting) {
  ServiceBench bench;
  // Gets the announce that is due at the start out of the way.
  bench.tick();
  const auto caller = bench.incoming_link();
  // The ring's 60 s are counted from here, where update_deadline is called by hand.
  bench.ringing_call(caller);
  (void)bench.service().update_deadline();
  bench.sent();
  bench.events();
  // At 59 s the ring is still inside its time; one more second brings it to exactly 60 s, which
  // counts as due.
  bench.advance(59s);
  bench.tick();
  EXPECT_TRUE(bench.service().engine.call);
  bench.advance(1s);
  bench.tick();
  const auto ended = only<event::CallEnded>(bench.events());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, kEndedLocally);
  const auto packets = testing::outbound_to(bench.sent(), caller.responder.link_id);
  ASSERT_EQ(packets.size(), 1u) << "only the close, no \"rejected\"";
  EXPECT_EQ(testing::context_of(packets[0]), rns::wire::PacketContext::LinkClose);
  // The link must leave the service's map too, or the service could not go idle again.
  EXPECT_FALSE(bench.service().links.links.contains(caller.responder.link_id));
}

TEST(TelephonyServiceTest, DialNotEstablishedWithinSeventySecondsEnds) {
  ServiceBench bench;
  bench.tick();
  auto link = rns::link::build_link_request(Hash16{0x22}, 1, bench.now());
  const Hash16 link_id = link.link_id;
  auto [tx, rx] = base::channel<rns::transport::DestinationEvent>(kCallLinkPacketCapacity);
  // Planted as an outgoing link that is still pending, so the dial can run out before it is
  // established.
  bench.service().pending_outgoing.emplace(link_id, OutgoingCallLink{std::move(link), std::move(rx)});
  start_outgoing_call(bench.service().engine, link_id, Hash16{0x33}, 0x50);
  (void)bench.service().update_deadline();
  bench.sent();
  bench.advance(40s);
  bench.tick();
  // Ringing at the far end does not restart the time: 40 + 29 = 69 s is inside the 70 s counted
  // from the dial, and one more second ends it.
  bench.service().engine.call->status = static_cast<int32_t>(CallStatus::Ringing);
  (void)bench.service().update_deadline();  // a status change keeps the dial's deadline
  bench.advance(29s);
  bench.tick();
  EXPECT_TRUE(bench.service().engine.call);
  bench.advance(1s);
  bench.tick();
  const auto ended = only<event::CallEnded>(bench.events());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].link_id, link_id);
  EXPECT_TRUE(bench.service().pending_outgoing.empty());
  const auto sent = bench.sent();
  EXPECT_EQ(testing::deregistered(sent), std::vector<Hash16>{link_id});
  EXPECT_TRUE(testing::outbound_to(sent, link_id).empty()) << "a pending link has nothing to close";
}

TEST(TelephonyServiceTest, DroppedCommandSendersRunTheStopSequenceInOrder) {
  ServiceBench bench;
  auto pending = bench.incoming_link();
  // The bench holds a caller not yet identified, a ringing call and an outgoing link, so that each
  // part of the stop sequence has something to end.
  on_link_established(bench.service().engine, pending.responder.link_id);  // not identified yet
  auto caller = bench.incoming_link();
  bench.ringing_call(caller);
  auto outgoing = bench.outgoing_link();
  const Hash16 own = bench.service().core.destination_hash;
  bench.start();
  bench.sent();
  bench.events();
  // With no sender left the command channel yields an empty value, which ends the loop as Stop
  // does.
  bench.drop_commands();
  bench.run_ready();
  ASSERT_TRUE(bench.stopped());
  const auto events = bench.events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<event::ServiceStopped>(events.back()));
  const auto ended = only<event::CallEnded>(events);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, kEndedLocally);
  const auto sent = bench.sent();
  const auto to_caller = testing::outbound_to(sent, caller.responder.link_id);
  // Unlike a ring that ran out, stopping does reject the caller: the signal goes first, then the
  // close.
  ASSERT_EQ(to_caller.size(), 2u);
  EXPECT_EQ(testing::lxst_of(to_caller[0], caller.initiator).signals,
            std::vector{LxstSignal::status(CallStatus::Rejected)});
  EXPECT_EQ(testing::context_of(to_caller[1]), rns::wire::PacketContext::LinkClose);
  EXPECT_EQ(testing::outbound_to(sent, pending.responder.link_id).size(), 1u) << "the unidentified caller is closed";
  const auto gone = testing::deregistered(sent);
  // Checked from the back, because other deregistrations may come earlier; what matters is that
  // the outgoing link goes before the service's own destination.
  ASSERT_GE(gone.size(), 2u);
  EXPECT_EQ(gone[gone.size() - 2], outgoing.pair.initiator.link_id);
  EXPECT_EQ(gone.back(), own);
}

TEST(TelephonyServiceTest, ClosedEventReceiverStopsTheServiceAtItsNextEvent) {
  ServiceBench bench;
  const Hash16 own = bench.service().core.destination_hash;
  bench.start();
  bench.sent();
  bench.close_events();
  // The next burst announce is 5 s off and there is no call to serve, so nothing is published in
  // these 100 ms and the closed receiver goes unnoticed.
  bench.advance(100ms);
  EXPECT_FALSE(bench.stopped()) << "quiet ticks publish nothing";
  // With no call the hang-up publishes an error. That send fails and sets events_closed, the loop
  // ends, and the deregistration still goes out because it does not use the event channel.
  ASSERT_TRUE(bench.commands().try_send(command::Hangup{}));
  bench.run_ready();
  EXPECT_TRUE(bench.stopped());
  EXPECT_EQ(testing::deregistered(bench.sent()).back(), own);
}

}  // namespace
}  // namespace lxst::telephony
