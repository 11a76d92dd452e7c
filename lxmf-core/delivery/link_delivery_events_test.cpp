/*
 * Checks how a session's deliveries are reported when they end early, using a session with one
 * current message and two queued ones. Message ids 1, 2 and 3 run through hashes, attempts and
 * outcome positions, so a swapped or reordered message shows at once. The functions are called
 * directly, with no manager or clock.
 */
#include "lxmf-core/delivery/link_delivery_events.hpp"

#include <gtest/gtest.h>

namespace lxmf::link_delivery_events_test {
namespace {

using rns::link::LinkState;

Hash32 hash_of(uint8_t byte) {
  Hash32 h;
  h.fill(byte);
  return h;
}

LxmfMessage message_with(uint8_t id, double progress, uint32_t attempts, uint8_t representation) {
  LxmfMessage m;
  m.hash = hash_of(id);
  m.content = std::string(1, static_cast<char>('a' + id));
  m.progress = progress;
  m.delivery_attempts = attempts;
  m.representation = representation;
  return m;
}

// Sets a pending proof, a segment and a resource all at once, whatever `state` says, so a reset
// that misses one of them is noticed. The queued messages 2 and 3 get their id as attempt count
// and a progress of 0.
LinkDeliverySession session_with_two_queued(DeliveryState state) {
  LinkDeliverySession s;
  s.link.state = LinkState::Active;
  s.destination.fill(0xDD);
  s.message = message_with(1, 0.4, 2, 2);
  s.message_hash = hash_of(1);
  s.state = state;
  s.pending_proof = hash_of(0xEE);
  s.segments.emplace_back();
  s.resource.emplace();
  for (uint8_t id : {2, 3}) {
    s.queue.push_back(QueuedLinkDelivery{message_with(id, 0.0, id, 0), std::nullopt, {}, false, hash_of(id)});
  }
  return s;
}

// Returns the part that rejected and failed outcomes share. For any other kind the expectation
// fails and `std::get` then throws, which ends the test.
const LinkDeliveryEnded& ended(const LinkDeliveryOutcome& outcome) {
  EXPECT_TRUE(std::holds_alternative<LinkFailed>(outcome));
  return std::get<LinkFailed>(outcome);
}

// Only the message on the link was tried: those queued behind it go back untried, with no
// event that would show them failed.
TEST(FailSessionDeliveries, FailsTheCurrentMessageAndReturnsTheQueueUntried) {
  Hash16 link_id;
  link_id.fill(0x11);
  LinkDeliverySession session = session_with_two_queued(DeliveryState::Transferring);
  session.link_started_at = 1234.5;
  LinkDeliveryOutcomes outcomes;
  LinkDeliveryEvents events;
  fail_session_deliveries(outcomes, events, link_id, session, "delivery timeout");

  EXPECT_FALSE(session.resource || session.pending_proof);
  EXPECT_TRUE(session.segments.empty() && session.queue.empty());
  ASSERT_EQ(events.size(), 1u);
  // One failed outcome for the current message, then one returned outcome for each of the two
  // queued.
  ASSERT_EQ(outcomes.size(), 3u);

  const LinkDeliveryEvent& current = events[0];
  EXPECT_EQ(current.progress, 0.4);
  EXPECT_EQ(current.reason, "delivery timeout");
  // Still 2 although the queue is empty by now: the event describes the session before its queue
  // was returned.
  EXPECT_EQ(current.queued, 2u);
  EXPECT_EQ(current.in_flight, 1u);
  EXPECT_EQ(current.attempts, 2u);
  EXPECT_FALSE(current.propagated);
  EXPECT_EQ(current.link_state, LinkState::Active);
  EXPECT_EQ(current.representation, 2);
  EXPECT_EQ(current.state, DeliveryState::Transferring);
  EXPECT_EQ(current.step, DeliveryStep::Failed);
  EXPECT_EQ(current.message_hash, hash_of(1));

  const LinkDeliveryEnded& failed = ended(outcomes[0]);
  EXPECT_EQ(failed.message_hash, hash_of(1));
  EXPECT_EQ(failed.reason, "delivery timeout");
  EXPECT_EQ(failed.link_id, link_id);
  EXPECT_EQ(failed.destination, session.destination);
  EXPECT_EQ(failed.link_started_at, 1234.5);
  // Outcome n holds message n + 1: `outcomes[1]` is id 2 and `outcomes[2]` is id 3, so the oldest
  // queued message comes back first.
  for (uint8_t n = 1; n < 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(std::holds_alternative<LinkReturned>(outcomes[n]));
    const auto& returned = std::get<LinkReturned>(outcomes[n]);
    EXPECT_EQ(returned.message_hash, hash_of(n + 1));
    EXPECT_EQ(returned.message.hash, hash_of(n + 1));
    // Untouched: the attempts and progress it had when it was queued.
    EXPECT_EQ(returned.message.delivery_attempts, n + 1u);
    EXPECT_EQ(returned.message.progress, 0.0);
    EXPECT_EQ(returned.link_id, link_id);
    EXPECT_EQ(returned.destination, session.destination);
  }
}

// Only Idle gives `in_flight` 0; every other state here gives 1, Failed included. `propagated` is
// the opposite of `reusable`.
TEST(FailSessionDeliveries, ReportsTheSessionStateAsItIsAndInFlightOnlyWhenBusy) {
  struct Case {
    DeliveryState state;
    bool reusable;
    uint64_t in_flight;
  };
  const Case cases[] = {
      {DeliveryState::Idle, true, 0},
      {DeliveryState::Establishing, false, 1},
      {DeliveryState::AwaitingProof, true, 1},
      {DeliveryState::Failed, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(delivery_state_name(c.state));
    LinkDeliverySession session = session_with_two_queued(c.state);
    session.reusable = c.reusable;
    LinkDeliveryOutcomes outcomes;
    LinkDeliveryEvents events;
    fail_session_deliveries(outcomes, events, Hash16{}, session, "link closed");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].in_flight, c.in_flight);
    EXPECT_EQ(events[0].state, c.state);
    EXPECT_EQ(events[0].propagated, !c.reusable);
    // Failing the deliveries does not move the session to another state; that is left to the
    // caller.
    EXPECT_EQ(session.state, c.state);
  }
}

// Returning the queue must not touch the delivery under way: its pending proof and state stay, so
// it can still complete.
TEST(ReturnQueuedDeliveries, LeavesTheCurrentDeliveryAlone) {
  LinkDeliverySession session = session_with_two_queued(DeliveryState::AwaitingProof);
  LinkDeliveryOutcomes outcomes;
  return_queued_deliveries(outcomes, Hash16{}, session);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(std::get<LinkReturned>(outcomes[0]).message_hash, hash_of(2));
  EXPECT_EQ(std::get<LinkReturned>(outcomes[1]).message_hash, hash_of(3));
  EXPECT_TRUE(session.queue.empty());
  EXPECT_EQ(session.pending_proof, hash_of(0xEE));
  EXPECT_EQ(session.state, DeliveryState::AwaitingProof);

  // With the queue already empty a second call adds nothing, so no message is returned twice.
  return_queued_deliveries(outcomes, Hash16{}, session);
  EXPECT_EQ(outcomes.size(), 2u);
}

}  // namespace
}  // namespace lxmf::link_delivery_events_test
