/*
 * Drives the manager's tick with a queued propagated message and checks when it waits, when its
 * stamp is searched and when the deposit begins. Each delivery test picks which of the node's key,
 * the node's cost and the recipient's key are known, queues a message, ticks, and reads the
 * outcome from the returned step records and the manager's state. A started deposit shows as one
 * link-delivery session addressed to the node.
 */
#include "corvanta-runtime/lxmf/propagated.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/cpu_time_testing.hpp"
#include "corvanta-runtime/lxmf/tick_testing.hpp"
#include "lxmf-core/outbound_stamp.hpp"
#include "lxmf-core/router_step.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-crypto/crypto.hpp"

namespace corvanta::runtime::propagated_test {
namespace {

using tick_testing::cmd::RequestPath;
using tick_testing::TickFixture;

// The node is configured and propagation enabled from the start, but its key and cost stay unknown
// until know_node runs, so a test that skips that call exercises the wait.
struct PropagatedFixture : TickFixture {
  base::Hash16 node{};
  rns::identity::Identity node_identity = rns::identity::identity_generate();

  PropagatedFixture() {
    node.fill(0x4e);
    manager.router.outbound_propagation_node = node;
    manager.propagation_enabled = true;
  }
  // An empty cost leaves the node's key known and its cost unrecorded. That differs from a cost of
  // 0, which is recorded and lets the deposit go ahead.
  void know_node(std::optional<uint8_t> cost) {
    manager.known_identities[base::to_hex(node)] = node_identity.public_key();
    if (cost) lxmf::record_outbound_stamp_cost(manager.router.outbound_stamp_costs, node, *cost, clock->now_timestamp());
  }
  lxmf::LxmfMessage queue_propagated(std::string content) {
    auto m = message(std::move(content), kMethodPropagated);
    lxmf::queue_outbound_message(manager.router, m);
    return m;
  }
  // Null also when there are several sessions, so a test that gets a pointer knows that exactly
  // one was started.
  const lxmf::LinkDeliverySession* deposit_session() const {
    if (!manager.link_delivery || manager.link_delivery->sessions.size() != 1) return nullptr;
    return &manager.link_delivery->sessions.begin()->second;
  }
};

TEST(PropagatedDelivery, TheWrapperOfOneItemIsTheFixedMessagePackForm) {
  const base::ByteVec data(300, 0xAB);
  const auto wrapper = pack_propagation_wrapper(1'700'000'000.5, data);
  // The outer array marker and the float marker take 2 bytes, the time 8, the inner array marker
  // and the binary header 4, and the data 300: 314 in all.
  ASSERT_EQ(wrapper.size(), 2u + 8u + 4u + 300u);
  EXPECT_EQ(wrapper[0], 0x92);
  EXPECT_EQ(wrapper[1], 0xCB);
  // 0x91 opens an array of one item, 0xC5 announces binary data with a two-byte length, and 0x012C
  // is 300. A length above 255 no longer fits the one-byte form.
  EXPECT_EQ((base::ByteVec{wrapper.begin() + 10, wrapper.begin() + 14}), (base::ByteVec{0x91, 0xC5, 0x01, 0x2C}));
  EXPECT_EQ((base::ByteVec{wrapper.begin() + 14, wrapper.end()}), data);
}

TEST(PropagatedDelivery, AMessageWaitsForKeysAndTheNodesCostWithoutRaisingAttempts) {
  struct Case {
    const char* name;
    bool node_known;
    bool cost_known;
    bool recipient_known;
    bool asks_for_node;
  };
  const Case cases[] = {
      {"node identity unknown", false, false, true, true},
      {"node stamp cost unknown", true, false, true, true},
      {"recipient key unknown", true, true, false, false},
  };
  for (const auto& c : cases) {
    PropagatedFixture fx;
    if (c.node_known) fx.know_node(c.cost_known ? std::optional<uint8_t>(0) : std::nullopt);
    if (c.recipient_known) fx.know_recipient();
    fx.queue_propagated("waiting");
    for (int round = 0; round < 3; ++round) {
      EXPECT_TRUE(fx.tick().empty()) << c.name;
      ASSERT_EQ(fx.manager.router.pending_outbound.size(), 1u) << c.name;
      const auto& waiting = fx.manager.router.pending_outbound[0];
      // Copied out because the next tick may replace the record that `waiting` refers to.
      const double due = waiting.next_attempt_at;
      auto waiting_until = [due](const PropagatedFixture&) { return due; };
      EXPECT_EQ(waiting.delivery_attempts, 0u) << c.name;
      EXPECT_DOUBLE_EQ(waiting.next_attempt_at, fx.clock->now_timestamp() + 7.0) << c.name;
      bool asked = false;
      for (const auto& command : fx.commands()) {
        if (const auto* request = std::get_if<RequestPath>(&command)) {
          asked = request->destination_hash == (c.asks_for_node ? fx.node : fx.peer);
        }
      }
      EXPECT_TRUE(asked) << c.name << " round " << round;
      // Not due again before 7 s.
      fx.clock->advance_seconds(3.5);
      EXPECT_TRUE(fx.tick().empty());
      EXPECT_EQ(fx.manager.router.pending_outbound[0].next_attempt_at, waiting_until(fx)) << c.name;
      // The two steps of 3.5 s add up to the 7 s wait, so the next round's tick finds the message
      // due again.
      fx.clock->advance_seconds(3.5);
    }
    EXPECT_TRUE(fx.manager.propagated_in_flight.empty()) << c.name;
  }
}

TEST(PropagatedDelivery, ANodeCostOfZeroStillAppendsAStampAndTheDepositStarts) {
  PropagatedFixture fx;
  fx.know_node(0);
  fx.know_recipient();
  auto m = fx.queue_propagated("to the inbox");
  // A cost of 0 needs no search, so one tick takes the message from queued to propagating without
  // parking it first.
  EXPECT_EQ(fx.tick(), (StepRecords{{base::to_hex(*m.hash), "propagating"}}));
  EXPECT_EQ(fx.manager.propagated_in_flight.at(*m.hash), fx.node);
  const auto* session = fx.deposit_session();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->destination, fx.node);
  ASSERT_TRUE(session->prepacked);
  const auto& wrapper = *session->prepacked;
  ASSERT_GT(wrapper.size(), 32u + 16u);
  EXPECT_EQ((base::ByteVec{wrapper.end() - 32, wrapper.end()}), base::ByteVec(32, 0));
  // The transient id is the hash of the data before the stamp.
  ASSERT_TRUE(session->message.transient_id && session->message.propagation_data);
  EXPECT_EQ(*session->message.transient_id, rns::crypto::full_hash(*session->message.propagation_data));
}

// The node names its cost, so its stamp is searched beside the tick, never inside it.
TEST(PropagatedDelivery, ADearStampIsSearchedInTheBackgroundWhileTheTickKeepsReturning) {
  PropagatedFixture fx;
  // High enough that the search is still running after five ticks, which the checks on the stamp
  // job and the parked message rely on.
  fx.know_node(24);
  fx.know_recipient();
  fx.queue_propagated("dear");
  for (int i = 0; i < 5; ++i) {
    // The tick's own CPU time: a search inside it would take many seconds of it, while a
    // loaded machine only stretches the wall clock.
    const auto start = base::testing::thread_cpu_time();
    EXPECT_TRUE(fx.tick().empty());
    EXPECT_LT(base::testing::thread_cpu_time() - start, std::chrono::seconds(2));
    fx.clock->advance_seconds(0.5);
  }
  ASSERT_TRUE(fx.manager.router.stamp_job);
  EXPECT_TRUE(fx.manager.router.stamp_job->propagation);
  EXPECT_EQ(fx.manager.router.deferred_propagation_stamps.size(), 1u);
  EXPECT_TRUE(fx.manager.propagated_in_flight.empty());
}

TEST(PropagatedDelivery, TheDepositStartsOnceTheBackgroundStampIsFoundAndAValidStampIsSent) {
  PropagatedFixture fx;
  // Low enough for the search to end soon, yet above 0, so that a search is needed at all.
  constexpr uint8_t kCost = 8;
  fx.know_node(kCost);
  fx.know_recipient();
  auto m = fx.queue_propagated("stamped");
  // One tick parks the message, the next starts its search.
  EXPECT_TRUE(fx.tick().empty());
  EXPECT_TRUE(fx.tick().empty());
  ASSERT_TRUE(fx.manager.router.stamp_job && fx.manager.router.stamp_job->search);
  // Blocks until the search has ended, so the ticks that follow do not depend on the speed of the
  // machine.
  ASSERT_TRUE(fx.manager.router.stamp_job->search->wait());
  // The next tick takes the stamp back; the one after deposits the message.
  StepRecords steps;
  for (int i = 0; i < 3 && steps.empty(); ++i) steps = fx.tick();
  EXPECT_EQ(steps, (StepRecords{{base::to_hex(*m.hash), "propagating"}}));
  const auto* session = fx.deposit_session();
  ASSERT_NE(session, nullptr);
  const auto& sent = session->message;
  ASSERT_TRUE(sent.transient_id && sent.propagation_stamp);
  // Recomputes the work from the transient id that was sent: a stamp made for another id would
  // almost certainly fall short of the cost.
  const auto workblock = lxmf::stamp_workblock(*sent.transient_id, lxmf::kPropagationStampRounds);
  EXPECT_GE(lxmf::stamp_value(workblock, *sent.propagation_stamp), kCost);
  EXPECT_EQ(fx.manager.router.pending_outbound.size(), 0u);
}

}  // namespace
}  // namespace corvanta::runtime::propagated_test
