/*
 * Drives the router's steps by hand on a manual clock that starts at kNow, so due times, ages and
 * maintenance periods come out exactly. Messages enter through the deferred stamp table or are
 * placed straight into pending_outbound; the checks then look at the returned actions and at what
 * stays queued. The stamp searches really run in the background, so those tests poll for a result,
 * or cancel the search and wait for its end. Peer rotation is checked from a table of cases, each
 * with its own router.
 */
#include "lxmf-core/router_step.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-identity/identity.hpp"

namespace lxmf::router_step_test {
namespace {

constexpr double kNow = 1'700'000'000.0;

// All bytes are equal, so hashes sort by their fill value and the first byte gives it back; the
// rotation cases rely on both.
Hash16 hash16(uint8_t fill) {
  Hash16 h;
  h.fill(fill);
  return h;
}

// Generated on first use and then shared by all signed messages in the process.
const rns::identity::SigningKey& signing_key() {
  static const rns::identity::SigningKey key = *rns::identity::clone_signing_key(rns::identity::identity_generate());
  return key;
}

// The timestamp is set before signing, since signing covers the message as it then stands. The
// default destination 0xD1 is the one the Direct tests give a path and an identity.
LxmfMessage signed_message(DeliveryMethod method, std::string content, uint8_t destination = 0xD1) {
  LxmfMessage m = new_lxmf_message(hash16(destination), hash16(0x5C), "", std::move(content), method);
  m.timestamp = kNow;
  EXPECT_TRUE(sign_lxmf_message(m, signing_key()));
  return m;
}

std::vector<std::string> contents(const std::vector<OutboundAction>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(a.message.content);
  return out;
}

class RouterStepTest : public ::testing::Test {
 protected:
  // Declared before the router, which is built with this clock and reads it on each step; members
  // are initialised in declaration order.
  base::ManualClock clock{kNow};
  LxmfRouter router = new_lxmf_router({}, clock);
  OutboundWalkInputs inputs;

  // Takes the message by value, so a caller can keep using its own copy or defer it again. The
  // message must already have an id, which is copied out before the move.
  void defer(LxmfMessage m, std::optional<uint8_t> cost) {
    m.stamp_cost = cost;
    const Hash32 id = *m.message_id;
    defer_stamp_to_worker(router.deferred_stamps, id, std::move(m));
  }
};

TEST_F(RouterStepTest, StampJobFinishesAcrossTicksWhileTheNextMessageWaits) {
  LxmfMessage first = signed_message(DeliveryMethod::Opportunistic, "first");
  LxmfMessage second = signed_message(DeliveryMethod::Opportunistic, "second");
  // The table yields its entries in id order; the job takes the first one.
  if (*second.message_id < *first.message_id) std::swap(first, second);
  const Hash32 first_id = *first.message_id;
  defer(first, 8);
  defer(second, 8);

  // The first step can only start a job; its result is collected by a later one.
  router_stamp_step(router);
  ASSERT_TRUE(router.stamp_job);
  EXPECT_EQ(router.stamp_job->message_id, first_id);
  int ticks = 1;
  while (router.pending_outbound.empty()) {
    // Bounds the polling, so a search that never ends fails the test instead of hanging it.
    ASSERT_LT(ticks, 10'000'000) << "stamp search never finished";
    // While the job runs the second message stays in the table and no second job starts.
    EXPECT_EQ(router.deferred_stamps.size(), router.pending_outbound.empty() ? 2u : 1u);
    router_stamp_step(router);
    ++ticks;
    std::this_thread::yield();
  }
  ASSERT_EQ(router.pending_outbound.size(), 1u);
  const LxmfMessage& stamped = router.pending_outbound[0];
  EXPECT_EQ(*stamped.message_id, first_id);
  ASSERT_TRUE(stamped.stamp && stamped.stamp_value);
  EXPECT_EQ(stamped.stamp->size(), 32u);
  // The cost is a minimum: a stamp that is found may be worth more than 8.
  EXPECT_GE(*stamped.stamp_value, 8);
  EXPECT_EQ(router.deferred_stamps.size(), 1u);
  // The same step starts the second message's job.
  ASSERT_TRUE(router.stamp_job);
  EXPECT_EQ(router.stamp_job->message_id, *second.message_id);
  // The second search may still be running and its result is not needed here.
  router.stamp_job->search->cancel();
}

TEST_F(RouterStepTest, CostZeroGoesStraightOnAndACancelledSearchCancelsTheMessage) {
  // Cost 0 needs no search, so a single step takes the message from the table to the queue,
  // without a stamp as it has no ticket.
  defer(signed_message(DeliveryMethod::Opportunistic, "free"), 0);
  router_stamp_step(router);
  EXPECT_FALSE(router.stamp_job);
  ASSERT_EQ(router.pending_outbound.size(), 1u);
  EXPECT_FALSE(router.pending_outbound[0].stamp);

  LxmfMessage costly = signed_message(DeliveryMethod::Opportunistic, "costly");
  auto failures = std::make_shared<int>(0);
  costly.failed_callback =
      std::make_shared<const std::function<void(const LxmfMessage&)>>([failures](const LxmfMessage&) { ++*failures; });
  // The cost is high so that the search is still busy when it is cancelled; a cheap one might find
  // its stamp first and queue the message.
  defer(costly, 40);
  router_stamp_step(router);
  ASSERT_TRUE(router.stamp_job);
  router.stamp_job->search->cancel();
  // Without the wait, the next step could still see a running search and keep the job.
  router.stamp_job->search->wait();
  router_stamp_step(router);
  EXPECT_FALSE(router.stamp_job);
  EXPECT_TRUE(router.deferred_stamps.empty());
  // The one queued message is the free one from above; the cancelled message was not put back.
  EXPECT_EQ(router.pending_outbound.size(), 1u);
  EXPECT_EQ(*failures, 0);  // a search that gave up cancels, it does not fail

  // A job that vanished without a result fails its message.
  defer(costly, 40);
  // With no search there is nothing to ask for a result, which finish_stamp_job takes as a lost
  // job and not as a search that gave up.
  router.stamp_job = StampJob{*costly.message_id, nullptr};
  router_stamp_step(router);
  EXPECT_EQ(*failures, 1);
}

TEST_F(RouterStepTest, OneMessagePerTickWithAMaximumOfOneInQueueOrder) {
  router.config.max_outbound_per_tick = 1;
  for (const char* c : {"a", "b", "c"}) router.pending_outbound.push_back(signed_message(DeliveryMethod::Opportunistic, c));
  std::vector<std::string> sent;
  for (int tick = 0; tick < 3; ++tick) {
    auto actions = router_outbound_step(router, inputs);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, OutboundActionKind::OpportunisticDue);
    EXPECT_EQ(actions[0].message.progress, 0.5);
    EXPECT_EQ(actions[0].message.state, kMessageStateSent);
    sent.push_back(actions[0].message.content);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(router.pending_outbound.empty());
}

TEST_F(RouterStepTest, AgeAttemptsAndPropagationNodeDecideTheWalk) {
  auto failures = std::make_shared<int>(0);
  // The counter is shared by pointer, so the copies of a message made on its way through the queue
  // and the actions all count into the same number.
  auto counted = [&](LxmfMessage m) {
    m.failed_callback = std::make_shared<const std::function<void(const LxmfMessage&)>>(
        [failures](const LxmfMessage&) { ++*failures; });
    return m;
  };
  LxmfMessage exactly = counted(signed_message(DeliveryMethod::Opportunistic, "30 days"));
  LxmfMessage older = counted(signed_message(DeliveryMethod::Opportunistic, "30 days and 1 s"));
  // The two ages lie on either side of the strict comparison: exactly 2,592,000 s is still sent,
  // one second more is expired.
  exactly.timestamp = kNow - kOutboundMessageMaxAge;
  older.timestamp = kNow - kOutboundMessageMaxAge - 1.0;
  LxmfMessage tired = counted(signed_message(DeliveryMethod::Direct, "six attempts"));
  tired.delivery_attempts = 6;
  LxmfMessage propagated = signed_message(DeliveryMethod::Propagated, "propagated");
  LxmfMessage later = signed_message(DeliveryMethod::Opportunistic, "later");
  later.next_attempt_at = kNow + 7.0;
  // In queue order: older expires, exactly is sent, tired has used its six attempts, propagated
  // has no node to go to, and later is due in 7 s. The first three leave the queue, the last two
  // stay.
  router.pending_outbound = {older, exactly, tired, propagated, later};

  auto actions = router_outbound_step(router, inputs);
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].kind, OutboundActionKind::Expired);
  EXPECT_EQ(actions[0].message.content, "30 days and 1 s");
  EXPECT_EQ(actions[1].kind, OutboundActionKind::OpportunisticDue);
  EXPECT_EQ(actions[1].message.content, "30 days");
  EXPECT_EQ(actions[2].kind, OutboundActionKind::AttemptsExhausted);
  EXPECT_EQ(actions[2].message.delivery_attempts, 6u);  // no further attempt
  // Counts the expired message and the exhausted one; the one that was sent calls no failure
  // callback.
  EXPECT_EQ(*failures, 2);
  // The Expired kind is only filler here, to wrap the queued messages so that contents() can read
  // them.
  EXPECT_EQ(contents({{OutboundActionKind::Expired, router.pending_outbound[0]}, {OutboundActionKind::Expired,
                                                                                 router.pending_outbound[1]}}),
            (std::vector<std::string>{"propagated", "later"}));

  router.outbound_propagation_node = hash16(0x9A);
  // After exactly 7 s the due time equals the present, which counts as due.
  clock.advance_seconds(7.0);
  actions = router_outbound_step(router, inputs);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].kind, OutboundActionKind::PropagatedDue);
  EXPECT_EQ(actions[0].propagation_node, hash16(0x9A));
  EXPECT_EQ(actions[0].message.state, kMessageStateSending);
  EXPECT_EQ(actions[1].message.content, "later");
  EXPECT_TRUE(router.pending_outbound.empty());
}

TEST_F(RouterStepTest, DirectMessagesStayQueuedAndTheActionCarriesACopy) {
  router.pending_outbound = {signed_message(DeliveryMethod::Direct, "direct")};
  inputs.known_identities.insert(hash16(0xD1));
  inputs.paths[hash16(0xD1)] = PathFacts{kNow + 100, 0, "lo"};
  auto actions = router_outbound_step(router, inputs);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, OutboundActionKind::DirectDecided);
  EXPECT_EQ(actions[0].decision.action, DirectAttemptAction::OpenLink);
  EXPECT_EQ(actions[0].decision.value, 1);  // hops 0 count as 1
  ASSERT_EQ(router.pending_outbound.size(), 1u);
  EXPECT_EQ(router.pending_outbound[0].delivery_attempts, 1u);
  // The first attempt leaves its retry time on the queued message, and this is what holds the next
  // walk back.
  EXPECT_EQ(router.pending_outbound[0].next_attempt_at, kNow + 10.0);
  // Not due and no link: skipped.
  EXPECT_TRUE(router_outbound_step(router, inputs).empty());
  // The clock has not moved and the retry is still 10 s away: a ready link alone lets the message
  // through.
  inputs.readiness[hash16(0xD1)] = LinkReadiness::Ready;
  actions = router_outbound_step(router, inputs);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].decision.action, DirectAttemptAction::SendNow);
}

// Messages queued behind a busy link are told to wait once; later walks leave them be until the
// link is free or busy again after a change.
TEST_F(RouterStepTest, AWaitForABusyLinkIsHandedOutOnceWhileTheLinkStaysBusy) {
  router.pending_outbound = {signed_message(DeliveryMethod::Direct, "one"), signed_message(DeliveryMethod::Direct, "two")};
  inputs.known_identities.insert(hash16(0xD1));
  inputs.paths[hash16(0xD1)] = PathFacts{kNow + 100, 1, "lo"};
  inputs.readiness[hash16(0xD1)] = LinkReadiness::Busy;
  // Each call runs a whole outbound step and changes the queued messages, so the number and order
  // of the calls below matter.
  const auto decisions = [&] {
    std::vector<DirectAttemptAction> out;
    for (const auto& action : router_outbound_step(router, inputs)) out.push_back(action.decision.action);
    return out;
  };
  EXPECT_EQ(decisions(), (std::vector{DirectAttemptAction::WaitForLink, DirectAttemptAction::WaitForLink}));
  EXPECT_TRUE(decisions().empty());
  EXPECT_TRUE(decisions().empty());
  EXPECT_EQ(router.pending_outbound.size(), 2u);
  EXPECT_EQ(router.pending_outbound[0].state, kMessageStateSending);
  // A message queued later is told to wait as well.
  router.pending_outbound.push_back(signed_message(DeliveryMethod::Direct, "three"));
  // The first two messages still carry their flag, so only the new one is reported.
  EXPECT_EQ(decisions(), (std::vector{DirectAttemptAction::WaitForLink}));
  inputs.readiness[hash16(0xD1)] = LinkReadiness::Ready;
  // Sending clears the flag on all three, which is why the return to Busy reports three waits
  // again, and then none.
  EXPECT_EQ(decisions(), (std::vector(3, DirectAttemptAction::SendNow)));
  inputs.readiness[hash16(0xD1)] = LinkReadiness::Busy;
  EXPECT_EQ(decisions().size(), 3u);
  EXPECT_TRUE(decisions().empty());
}

TEST_F(RouterStepTest, MaintenanceRunsItsSweepsOnTheirMultiples) {
  constexpr double kStep = 3.601;  // a hair over the period, whatever the rounding to nanoseconds
  router.local_deliveries[Hash32{1}] = kNow - kTransientIdMaxAge - 10.0;  // stale at run 60
  router.local_deliveries[Hash32{2}] = kNow;
  router.locally_processed[Hash32{3}] = kNow - kTransientIdMaxAge - 10.0;
  // One second short of expiry at the start, so the first stamp-cost sweep that runs finds it
  // expired.
  router.outbound_stamp_costs[hash16(1)] = {8, kNow - kStampCostExpirySeconds + 1.0};
  router.outbound_stamp_costs[hash16(2)] = {8, kNow};
  base::MonoInstant last_prune = clock.now_mono();
  // The first call counts as a run because none came before it. After 59 runs the cache sweep, due
  // on the 60th, has not touched the stale entries.
  for (int run = 1; run <= 59; ++run) {
    clock.advance_seconds(kStep);
    router_maintenance(router, nullptr, last_prune);
  }
  EXPECT_EQ(router.maintenance.runs, 59u);
  EXPECT_EQ(router.local_deliveries.size(), 2u);
  // 59 x 3.6 s = 212.4 s: no stamp-cost sweep yet (every 300 s).
  EXPECT_EQ(router.outbound_stamp_costs.size(), 2u);
  clock.advance_seconds(kStep);
  router_maintenance(router, nullptr, last_prune);
  EXPECT_EQ(router.maintenance.runs, 60u);
  EXPECT_EQ(router.local_deliveries.size(), 1u);
  EXPECT_TRUE(router.locally_processed.empty());
  // Less than 3.6 s later nothing runs.
  clock.advance_seconds(3.5);
  router_maintenance(router, nullptr, last_prune);
  EXPECT_EQ(router.maintenance.runs, 60u);
  // A wall clock set back an hour holds no run: the period is monotonic.
  clock.set_timestamp(clock.now_timestamp() - 3600.0);
  // 3.5 s and 0.2 s make 3.7 s on the monotonic clock, enough for run 61 although the wall clock
  // went back.
  clock.advance_seconds(0.2);
  router_maintenance(router, nullptr, last_prune);
  EXPECT_EQ(router.maintenance.runs, 61u);
  // The wall clock is put right again before the stamp-cost sweep, which measures the age of
  // entries by it.
  clock.set_timestamp(clock.now_timestamp() + 3600.0);
  // The monotonic clock stands at 60 x 3.601 + 3.7 = 219.76 s. The 23rd of these runs reaches
  // about 302.6 s and is the first past 300 s, so the sweep happens once within the loop.
  for (int run = 0; run < 30; ++run) {
    clock.advance_seconds(kStep);
    router_maintenance(router, nullptr, last_prune);
  }
  EXPECT_EQ(router.outbound_stamp_costs.size(), 1u);  // the 45-day-old entry went at the 300 s sweep
  EXPECT_TRUE(router.outbound_stamp_costs.contains(hash16(2)));

  // Peer rotation runs on the 336th run, only while hosting.
  router.config.max_peers = 2;
  // These peers would be dropped if rotation ran: the headroom is 1, so 1 + 3 - 2 = 2 drops are
  // wanted, all rates are 0 and none is untried. That all three remain shows that hosting is
  // required.
  for (uint8_t p = 1; p <= 3; ++p) {
    router.propagation_peers[hash16(p)] = PropagationPeer{.last_sync_attempt = 1.0, .offered = 10, .accepted = 0};
  }
  while (router.maintenance.runs < 335) {
    clock.advance_seconds(kStep);
    router_maintenance(router, nullptr, last_prune);
  }
  EXPECT_EQ(router.propagation_peers.size(), 3u);
  clock.advance_seconds(kStep);
  router_maintenance(router, nullptr, last_prune);  // run 336, not hosting
  EXPECT_EQ(router.propagation_peers.size(), 3u);
}

TEST(PeerRotation, DropsOnlyLowRatedRemovablePeersBeyondTheHeadroom) {
  // A last_try of 0 marks a peer as never tried, which counts towards the headroom.
  struct Peer {
    uint8_t id;
    double last_try;
    uint64_t offered;
    uint64_t accepted;
    bool excluded = false;
    bool is_static = false;
  };
  struct Case {
    const char* name;
    size_t max_peers;
    std::vector<Peer> peers;
    std::vector<uint8_t> kept;
  };
  // In the first case the headroom is 1 and 1 + 4 - 3 = 2 peers must go: rates 0.0 and 0.1 are
  // dropped, while 0.4 stays although it is below 0.5. In the static case 3 drops are wanted but
  // only peer 3 can be rated, so it alone goes. With a maximum of 20 the headroom is 2, and 2 + 2
  // leaves room.
  const std::vector<Case> cases = {
      {"two drops, lowest rates first", 3, {{1, 1, 10, 0}, {2, 1, 10, 4}, {3, 1, 10, 9}, {4, 1, 10, 1}}, {2, 3}},
      {"rate 0.5 stays", 2, {{1, 1, 10, 5}, {2, 1, 10, 6}, {3, 1, 10, 7}}, {1, 2, 3}},
      {"static and excluded stay", 1, {{1, 1, 10, 0, false, true}, {2, 1, 10, 0, true}, {3, 1, 10, 0}}, {1, 2}},
      {"never offered stays", 1, {{1, 1, 0, 0}, {2, 1, 10, 0}}, {1}},
      {"untried peers reach the headroom", 2, {{1, 0, 10, 0}, {2, 1, 10, 0}, {3, 1, 10, 0}}, {1, 2, 3}},
      {"room left", 20, {{1, 1, 10, 0}, {2, 1, 10, 0}}, {1, 2}},
      {"one peer", 0, {{1, 1, 10, 0}}, {1}},
  };
  base::ManualClock clock{kNow};
  for (const auto& c : cases) {
    // A new router for each case, so that no peers or static entries carry over.
    LxmfRouter router = new_lxmf_router({}, clock);
    router.config.max_peers = c.max_peers;
    for (const auto& p : c.peers) {
      router.propagation_peers[hash16(p.id)] = PropagationPeer{
          .last_sync_attempt = p.last_try, .offered = p.offered, .accepted = p.accepted, .excluded = p.excluded};
      if (p.is_static) router.static_peers.push_back(hash16(p.id));
    }
    rotate_propagation_peers(router);
    std::vector<uint8_t> kept;
    // The expected lists are in ascending order because the peers are visited in hash order.
    for (const auto& [hash, peer] : router.propagation_peers) kept.push_back(hash[0]);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

}  // namespace
}  // namespace lxmf::router_step_test
