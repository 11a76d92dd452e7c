/*
 * Feeds hand-made events and outcomes to the delivery-state functions and checks the step names,
 * the deposit lists and the router queue they leave behind. The first test needs no manager, as
 * stage names and progress records depend on the event alone. The others use a TickFixture, whose
 * manager is changed directly to set up a deposit in flight, a silent message or a send of a given
 * age.
 */
#include "corvanta-runtime/lxmf/delivery_states.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanta-runtime/lxmf/tick_testing.hpp"
#include "lxmf-core/outbound_stamp.hpp"

namespace corvanta::runtime::delivery_states_test {
namespace {

using lxmf::DeliveryState;
using lxmf::DeliveryStep;
using tick_testing::TickFixture;

// The rows come in near pairs that differ in one field: 0.99 against 0.989 for the progress limit,
// and representation 2 against 1 for the same step.
TEST(DeliveryStates, StageNamesFollowTheRepresentationStateAndProgress) {
  struct Case {
    DeliveryStep step;
    uint8_t representation;
    DeliveryState state;
    double progress;
    const char* stage;
  };
  const Case cases[] = {
      {DeliveryStep::Establishing, 0, DeliveryState::Establishing, 0.03, "link_establishing"},
      {DeliveryStep::LinkReady, 2, DeliveryState::Transferring, 0.1, "resource_link_ready"},
      {DeliveryStep::LinkReady, 1, DeliveryState::Transferring, 0.1, "sending_via_link"},
      {DeliveryStep::ResourceAdvertised, 2, DeliveryState::Transferring, 0.1, "resource_advertised"},
      {DeliveryStep::ResourceTransferring, 2, DeliveryState::Transferring, 0.99, "resource_waiting_for_proof"},
      {DeliveryStep::ResourceTransferring, 2, DeliveryState::Transferring, 0.989, "resource_transferring"},
      {DeliveryStep::ResourceTransferring, 2, DeliveryState::AwaitingProof, 0.5, "resource_waiting_for_proof"},
      {DeliveryStep::ResourceTransferring, 1, DeliveryState::Transferring, 0.99, "sending_via_link"},
      {DeliveryStep::AwaitingProof, 2, DeliveryState::AwaitingProof, 1.0, "resource_waiting_for_proof"},
      {DeliveryStep::ReusingBackchannel, 1, DeliveryState::Transferring, 0.05, "reusing_backchannel"},
      {DeliveryStep::Failed, 1, DeliveryState::Failed, 0.5, "failed"},
  };
  // Other fields of the event keep their defaults, so the name must follow from these four.
  for (const auto& c : cases) {
    lxmf::LinkDeliveryEvent event;
    event.step = c.step;
    event.representation = c.representation;
    event.state = c.state;
    event.progress = c.progress;
    EXPECT_EQ(delivery_stage_name(event), c.stage) << c.stage << " " << c.progress;
  }
  // The hash is present, so its 32 bytes must appear as 64 digits; an absent hash would give an
  // empty id.
  lxmf::LinkDeliveryEvent deposit;
  deposit.propagated = true;
  deposit.representation = 2;
  deposit.message_hash = base::Hash32{};
  const auto record = delivery_progress_record(deposit);
  EXPECT_EQ(record.method, "propagated");
  EXPECT_EQ(record.representation, "resource");
  EXPECT_EQ(record.message_id, std::string(64, '0'));
}

// One manager serves all the cases in turn, so `steps` is cleared before each and every case uses
// a message of its own.
TEST(DeliveryStates, OutcomesBecomeStepsDepositListsAndRouterStates) {
  TickFixture fx;
  fx.know_recipient();
  base::Hash16 node{};
  node.fill(0x4e);
  StepRecords steps;

  // A proved deposit is "propagated", never "delivered".
  auto deposit = fx.message("deposit");
  // This entry is what makes the message a deposit in the eyes of the handlers.
  fx.manager.propagated_in_flight[*deposit.hash] = node;
  apply_link_delivery_outcome(fx.manager, lxmf::LinkDelivered{{}, deposit.hash}, steps);
  EXPECT_EQ(steps, (StepRecords{{base::to_hex(*deposit.hash), "propagated"}}));
  EXPECT_EQ(fx.manager.deposit_successes, std::vector<base::Hash16>{node});

  // A proved Direct message leaves the router queue.
  steps.clear();
  auto direct = fx.queue_direct("direct");
  apply_link_delivery_outcome(fx.manager, lxmf::LinkDelivered{{}, direct.hash}, steps);
  EXPECT_EQ(TickFixture::names(steps), std::vector<std::string>{"delivered"});
  EXPECT_TRUE(fx.manager.router.pending_outbound.empty());
  EXPECT_FALSE(fx.manager.direct_sends.contains(*direct.hash));

  // A rejection still reports when the router no longer holds the message.
  steps.clear();
  // This message is built but not put in the router queue, so the step must come from the outcome
  // alone.
  auto gone = fx.message("gone");
  apply_link_delivery_outcome(fx.manager, lxmf::LinkRejected{{gone.hash, gone, "resource rejected", {}, fx.peer}},
                              steps);
  EXPECT_EQ(TickFixture::names(steps), std::vector<std::string>{"rejected"});

  // A failed deposit lands in deposit_failures with its reason.
  steps.clear();
  auto failed = fx.message("failed deposit");
  fx.manager.propagated_in_flight[*failed.hash] = node;
  apply_link_delivery_outcome(fx.manager, lxmf::LinkFailed{{failed.hash, failed, "link closed", {}, node}}, steps);
  EXPECT_EQ(TickFixture::names(steps), std::vector<std::string>{"failed"});
  // Stops the test here if the list is empty, before its first element is read.
  ASSERT_EQ(fx.manager.deposit_failures.size(), 1u);
  EXPECT_EQ(fx.manager.deposit_failures[0].node, node);
  EXPECT_EQ(fx.manager.deposit_failures[0].reason, "link closed");
  // The failed deposit must be gone from the table, and so must the successful one from the first
  // case.
  EXPECT_TRUE(fx.manager.propagated_in_flight.empty());

  // A silent message produces nothing.
  steps.clear();
  auto silent = fx.message("silent");
  // The mark is used up by the first outcome, which is why the last check expects it to be gone.
  fx.manager.silent_message_hashes.insert(*silent.hash);
  apply_link_delivery_outcome(fx.manager, lxmf::LinkDelivered{{}, silent.hash}, steps);
  EXPECT_TRUE(steps.empty());
  EXPECT_FALSE(fx.manager.silent_message_hashes.contains(*silent.hash));
}

// The rows hold the message and the node fixed and vary the age, the way the method was chosen and
// the propagation switch, so each step can be traced to one of them.
TEST(DeliveryStates, AFailedDirectDeliveryIsRetriedInsideItsWindowAndMovedOrFailedAfter) {
  struct Case {
    const char* name;
    double age;
    bool automatic;
    bool propagation_enabled;
    const char* step;
  };
  const Case cases[] = {
      {"44.9 s in: retried", 44.9, true, true, "routing"},
      {"45 s, automatic, Offline Inbox ready: deposited", 45.0, true, true, "propagating"},
      {"45 s, propagation disabled: failed", 45.0, true, false, "failed"},
      {"45 s, method chosen by the user: failed", 45.0, false, true, "failed"},
  };
  for (const auto& c : cases) {
    TickFixture fx;
    fx.know_recipient();
    base::Hash16 node{};
    node.fill(0x4e);
    // The node has a known key and a recorded stamp cost of 0 in every case, including those that
    // must not use it.
    fx.manager.known_identities[base::to_hex(node)] = rns::identity::identity_generate().public_key();
    lxmf::record_outbound_stamp_cost(fx.manager.router.outbound_stamp_costs, node, 0, tick_testing::kNow);
    fx.manager.router.outbound_propagation_node = node;
    fx.manager.propagation_enabled = c.propagation_enabled;
    auto m = fx.queue_direct("windowed", c.automatic ? kMethodAutomatic : kMethodDirect);
    // Sets the tracked start by hand, which ages the send without moving the clock.
    fx.manager.direct_sends[*m.hash] = tick_testing::kNow - c.age;
    StepRecords steps;
    apply_link_delivery_outcome(fx.manager, lxmf::LinkFailed{{m.hash, m, "link closed", {}, fx.peer}}, steps);
    EXPECT_EQ(TickFixture::names(steps), std::vector<std::string>{c.step}) << c.name;
    // Only a retried message stays in the router queue and keeps its tracked start; moving or
    // failing it clears both.
    const bool kept = std::string(c.step) == "routing";
    EXPECT_EQ(fx.manager.router.pending_outbound.size(), kept ? 1u : 0u) << c.name;
    EXPECT_EQ(fx.manager.direct_sends.contains(*m.hash), kept) << c.name;
    if (kept) {
      // The next try is put off by the path wait of plan_link_retry: now + 7 seconds.
      EXPECT_DOUBLE_EQ(fx.manager.router.pending_outbound[0].next_attempt_at, tick_testing::kNow + 7.0) << c.name;
    }
    if (std::string(c.step) == "propagating") {
      EXPECT_EQ(fx.manager.propagated_in_flight.at(*m.hash), node) << c.name;
      // The deposit creates the engine when there is none, so its presence is checked before it is
      // dereferenced.
      ASSERT_TRUE(fx.manager.link_delivery) << c.name;
      EXPECT_EQ(fx.manager.link_delivery->sessions.size(), 1u) << c.name;
      // A deposit's session must not be reusable, or a later Direct message could be queued on it.
      EXPECT_FALSE(fx.manager.link_delivery->sessions.begin()->second.reusable) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvanta::runtime::delivery_states_test
