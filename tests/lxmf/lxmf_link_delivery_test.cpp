// Direct LXMF delivery over a link on the in-process line A - T - B, T forwarding: B serves
// lxmf.delivery with a link manager and its driver; A's link-delivery manager opens a link,
// sends a message as one packet or as a resource, and reports progress and the outcome.

#include <gtest/gtest.h>

#include <cmath>

#include "tests/lxmf/lxmf_link_delivery_fixture.hpp"

namespace rns::harness {
namespace lxmf_link_delivery_test {
namespace {

using namespace std::chrono_literals;
using LxmfLinkDeliveryTest = lxmf_link_delivery_fixture::LxmfLinkDeliveryFixture;

// Each test drives the fixture's simulated network in time steps until an outcome appears, then
// compares the sender's outcome and progress list with what the receiver took from its queues. The
// first two tests send from A through `delivery`. The last two send from B through `b_delivery`
// over a link that A opened, so open_backchannel() has to run before B can send. Outcomes collect
// in vectors that the wait loops watch for a first entry, so a test that sends several messages
// has to clear the vector between them.
TEST_F(LxmfLinkDeliveryTest, ShortMessageGoesAsOnePacketAndItsProofDeliversIt) {
  const lxmf::LxmfMessage message = signed_message("a short note");
  const Hash32 message_hash = *message.hash;
  auto link_id = lxmf::start_link_delivery(delivery, message, dest_b, 1, std::nullopt, false, true);
  ASSERT_TRUE(link_id.has_value());
  const lxmf::LinkDeliverySession& session = delivery.sessions.at(*link_id);
  EXPECT_EQ(session.establishment_timeout, 6s);
  EXPECT_EQ(session.delivery_timeout, 366s);

  run_until_outcome(20s);
  ASSERT_EQ(outcomes.size(), 1u);
  const auto* delivered = std::get_if<lxmf::LinkDelivered>(&outcomes[0]);
  ASSERT_NE(delivered, nullptr);
  EXPECT_EQ(delivered->link_id, *link_id);
  EXPECT_EQ(delivered->message_hash, message_hash);
  EXPECT_EQ(progress_events(), (std::vector<double>{0.05, 0.5, 1.0}));

  auto received = take_queued(link_data.second);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].link_id, *link_id);
  EXPECT_TRUE(verified_at_b(received[0].data));
  // The link stays for the next message.
  EXPECT_EQ(delivery.sessions.at(*link_id).state, lxmf::DeliveryState::Idle);
}

TEST_F(LxmfLinkDeliveryTest, LargeMessageGoesAsAResourceWithRisingProgress) {
  const lxmf::LxmfMessage message = signed_message(std::string(300'000, 'r'));
  // Packed before sending, so the bytes that B gets from the resource can be compared with the
  // message's own encoding.
  const ByteVec packed = *lxmf::pack_lxmf_message(message);
  auto link_id = lxmf::start_link_delivery(delivery, message, dest_b, 1, std::nullopt, false, true);
  ASSERT_TRUE(link_id.has_value());

  run_until_outcome(120s);
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<lxmf::LinkDelivered>(outcomes[0]));
  const std::vector<double> progress = progress_events();
  // With fewer than three values the loop below would have almost nothing to compare.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.back(), 1.0);
  for (size_t i = 1; i < progress.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(progress[i], progress[i - 1]);
    // Once per whole percent below 0.99; the proof and the delivery both report 1.0.
    if (progress[i] < 0.99) {
      // Whole percents are compared: 0.121 followed by 0.127 fails (12 and 12), while 0.121
      // followed by 0.131 passes (12 and 13).
      EXPECT_GT(std::floor(100 * progress[i]), std::floor(100 * progress[i - 1]));
    }
  }
  auto received = take_queued(resources.second);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, packed);
  EXPECT_TRUE(verified_at_b(received[0].data));
}

TEST_F(LxmfLinkDeliveryTest, ReplyGoesBackOverTheIdentifiedLinkAndItsProofDeliversIt) {
  // A's owner keeps the reply at once; only then does its proof go back.
  auto [arrived_tx, arrived_rx] = base::channel<lxmf::DeliveryLinkData>(16);
  // Link data takes two hops at A: dispatch fills the first channel, the owner task moves it to
  // this one, and the test drains this one at the end.
  auto [data_tx, data_rx] = base::channel<lxmf::DeliveryLinkData>(16);
  dispatch.inbound_link_data = arrived_tx;
  const base::TaskHandle owner =
      base::spawn(net.executor(), keep_and_pass_on(std::move(arrived_rx), data_tx, shutdown), "A's owner");
  const Hash16 link_id = open_backchannel();
  const lxmf::LxmfMessage reply = reply_from_b("back over your link");
  auto queued = lxmf::send_via_backchannel(b_delivery, reply, source_a);
  ASSERT_TRUE(queued.has_value()) << queued.error().message();
  EXPECT_EQ(queued->link_id, link_id);

  // At most 20 steps of 500 ms, so the proof has 10 s to come back; the loop stops at the first
  // outcome.
  for (int i = 0; i < 20 && b_outcomes.empty(); ++i) run_both(500ms);
  ASSERT_EQ(b_outcomes.size(), 1u);
  const auto* delivered = std::get_if<lxmf::LinkDelivered>(&b_outcomes[0]);
  ASSERT_NE(delivered, nullptr);
  EXPECT_EQ(delivered->link_id, link_id);
  EXPECT_EQ(delivered->message_hash, reply.hash);
  std::vector<std::pair<double, lxmf::DeliveryStep>> steps;
  // A missing progress value becomes -1, which equals none of the expected values and so shows up
  // as a failed comparison.
  for (const auto& e : b_delivery.events) steps.emplace_back(e.progress.value_or(-1), e.step);
  EXPECT_EQ(steps, (std::vector<std::pair<double, lxmf::DeliveryStep>>{{0.05, lxmf::DeliveryStep::ReusingBackchannel},
                                                                       {0.5, lxmf::DeliveryStep::AwaitingProof},
                                                                       {1.0, lxmf::DeliveryStep::Delivered}}));
  auto received = take_queued(data_rx);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].link_id, link_id);
  EXPECT_EQ(received[0].data, *lxmf::pack_lxmf_message(reply));
  // A success keeps the backchannel.
  EXPECT_TRUE(lxmf::backchannel_status(b_delivery, source_a).has_value());
}

TEST_F(LxmfLinkDeliveryTest, BackchannelSendsFailWithoutReplyOrProofOrWhenTheLinkCloses) {
  const Hash16 link_id = open_backchannel();
  const link_service::PeerIdentified peer{link_id, identity_a.hash()};
  // The link manager's side played by hand: replies only when told to.
  auto held = base::channel<link_service::LinkCommand>(lxmf::kBackchannelCommandCapacity);
  // From here B's commands land in `held` instead of reaching the running link manager, so a send
  // stays unanswered until answer() is called.
  b_delivery.backchannel.sender = held.first;
  // Reports a queued send as done under a packet hash that belongs to no packet sent here, so no
  // proof will match it. In the second row this also answers the command left over from the first,
  // which nothing took out of the channel; the result of each reply is ignored.
  const auto answer = [&] {
    for (auto& command : take_queued(held.second)) {
      auto& send = std::get<link_service::LinkCommand::Send>(command.command);
      Hash32 never_proved;
      never_proved.fill(0x77);
      (void)send.reply->send(link_service::LinkSendOutcome{link_service::LinkSendOutcome::SentAsPacket{never_proved, link_id}});
    }
  };
  struct Case {
    const char* name;
    bool answered;
    base::MonoDuration wait;
    bool close_link;
    std::string reason;
  };
  // `wait` comes on top of the 1 s that each row runs first, so "no reply" has up to 11.5 s and
  // "no proof" up to 362 s. The closing row has to stay last, because the rows share the one link
  // opened above.
  const Case cases[] = {
      {"no reply", false, 10500ms, false, "backchannel send command timeout"},
      {"no proof", true, 361s, false, "backchannel delivery timeout"},
      {"link closed", true, 1s, true, "link closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed send drops the backchannel, as the end of the loop body checks, so each row has to
    // register it again.
    lxmf::register_backchannel(b_delivery, peer.link_id, peer.identity_hash);
    b_outcomes.clear();
    const lxmf::LxmfMessage reply = reply_from_b(c.name);
    ASSERT_TRUE(lxmf::send_via_backchannel(b_delivery, reply, source_a).has_value());
    if (c.answered) answer();
    run_both(1s);
    // No row may have failed after the first second; this tells a timeout or a closed link apart
    // from a send refused at once.
    ASSERT_TRUE(b_outcomes.empty());
    if (c.close_link) {
      // The teardown goes out through A's transport with A's session, so B has to learn of it from
      // the network.
      lxmf::teardown_delivery_link(delivery.transport_sender, link_id, delivery.sessions.at(link_id).link);
    }
    for (base::MonoDuration t{}; t < c.wait && b_outcomes.empty(); t += 500ms) run_both(500ms);
    ASSERT_EQ(b_outcomes.size(), 1u);
    const auto* failed = std::get_if<lxmf::LinkFailed>(&b_outcomes[0]);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason, c.reason);
    EXPECT_EQ(failed->message_hash, reply.hash);
    // Events are not cleared between rows, so the newest one is the one that belongs to this row.
    EXPECT_EQ(b_delivery.events.back().step, lxmf::DeliveryStep::Failed);
    EXPECT_FALSE(lxmf::backchannel_status(b_delivery, source_a).has_value());
  }
}

}  // namespace
}  // namespace lxmf_link_delivery_test
}  // namespace rns::harness
