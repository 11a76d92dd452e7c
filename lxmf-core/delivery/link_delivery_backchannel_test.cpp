/*
 * Runs backchannel sends from hand-over to outcome, with the test standing in for the link
 * manager's task and a manual clock deciding every time-out. A send leaves a command on the
 * channel, the rig answers it through the command's reply handle, and a poll turns that answer, or
 * its absence, into events and outcomes. The usual order is therefore send, reply, advance the
 * clock, poll. Refused sends and a closing link report their result straight from the call,
 * without a poll.
 */
#include <gtest/gtest.h>

#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/delivery/link_delivery_backchannel.hpp"
#include "lxmf-core/delivery/link_delivery_poll.hpp"
#include "lxmf-core/delivery/link_delivery_testing.hpp"

namespace lxmf::link_delivery_backchannel_test {
namespace {

using namespace std::chrono_literals;
using rns::link_service::LinkCommand;
using rns::link_service::LinkSendOutcome;

// A manager with a backchannel to one destination; the link manager's task is played by hand.
struct BackchannelRig {
  // The backchannel is written straight into the map, so no identification has to happen first.
  // The manager keeps a pointer to this rig's own clock, so the rig has to stay where it was
  // built.
  BackchannelRig() {
    manager.clock = &clock;
    manager.backchannel.sender = commands.first;
    link_id.fill(0x11);
    destination.fill(0xDE);
    manager.backchannel.links[destination] = link_id;
    hash.fill(0x42);
  }
  // A failed ASSERT leaves only this helper; the calling test runs on.
  void send() {
    auto queued = send_via_backchannel(manager, link_delivery_testing::message_packing_to(200), destination);
    ASSERT_TRUE(queued.has_value()) << queued.error().message();
  }
  // Takes one command per call, so after two sends a single reply leaves the other unanswered.
  // Each call also frees a slot in the channel.
  void reply(LinkSendOutcome outcome) {
    auto command = commands.second.try_recv();
    ASSERT_TRUE(command.has_value());
    (void)std::get<LinkCommand::Send>(command->command).reply->send(std::move(outcome));
  }

  // Declared before the manager so that it is destroyed after it: the manager holds a pointer to
  // this clock.
  base::ManualClock clock;
  std::pair<base::Sender<LinkCommand>, base::Receiver<LinkCommand>> commands =
      base::channel<LinkCommand>(kBackchannelCommandCapacity);
  LinkDeliveryManager manager;
  Hash16 link_id{};
  Hash16 destination{};
  Hash32 hash{};
};

TEST(BackchannelDelivery, RepliesAreReadUntilTenSecondsAndTheirKindSetsTheStep) {
  struct Case {
    const char* name;
    // Time between the send and the poll. A reply is already waiting before the clock moves, so
    // this is how late it is read, not how late it is sent.
    base::MonoDuration wait;
    std::optional<LinkSendOutcome> reply;
    std::optional<double> progress;  // of the AwaitingProof event; none when the send failed
    DeliveryStep step;
    std::string reason;
  };
  Hash32 h;
  h.fill(0x42);
  Hash16 l;
  l.fill(0x11);
  using Failure = rns::link_service::LinkSendFailure;
  // The first and third cases bracket the 10 s reply time-out: 9900 ms is still inside it, 10001
  // ms is 1 ms past. A resource starts at 0.1, the same floor dispatch_resource_proof adds segment
  // progress to.
  const Case cases[] = {
      {"packet after 9.9 s", 9900ms, LinkSendOutcome{LinkSendOutcome::SentAsPacket{h, l}}, 0.5,
       DeliveryStep::AwaitingProof, ""},
      {"resource", 1s, LinkSendOutcome{LinkSendOutcome::SentAsResource{h, l}}, 0.1, DeliveryStep::ResourceAdvertised,
       ""},
      {"no reply", 10001ms, std::nullopt, std::nullopt, DeliveryStep::Failed, "backchannel send command timeout"},
      {"inactive link", 1s, LinkSendOutcome{LinkSendOutcome::SendFailed{{Failure::Kind::LinkNotActive}}}, std::nullopt,
       DeliveryStep::Failed, "link is not active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, because a failed send removes the backchannel and the clock only
    // moves forward.
    BackchannelRig rig;
    rig.send();
    if (c.reply) rig.reply(*c.reply);
    rig.clock.advance(c.wait);
    const LinkDeliveryOutcomes outcomes = poll_link_deliveries(rig.manager);
    const LinkDeliveryEvent& last = rig.manager.events.back();
    EXPECT_EQ(last.step, c.step);
    if (c.progress) {
      // An outcome means the delivery has ended; one still waiting for its proof shows up only as
      // an event.
      EXPECT_TRUE(outcomes.empty());
      EXPECT_EQ(last.progress, c.progress);
      EXPECT_TRUE(backchannel_status(rig.manager, rig.destination).has_value());
      continue;
    }
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(std::get<LinkFailed>(outcomes[0]).reason, c.reason);
    EXPECT_FALSE(backchannel_status(rig.manager, rig.destination).has_value());
  }
}

TEST(BackchannelDelivery, AProofAfterTheExpiryFindsNothing) {
  BackchannelRig rig;
  rig.send();
  rig.reply(LinkSendOutcome{LinkSendOutcome::SentAsPacket{rig.hash, rig.link_id}});
  // This poll reads the reply and moves the send on to waiting for its proof, before the clock
  // jumps past both time-outs.
  EXPECT_TRUE(poll_link_deliveries(rig.manager).empty());
  rig.clock.advance(kBackchannelProofTimeout + 1ms);
  const LinkDeliveryOutcomes expired = poll_link_deliveries(rig.manager);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(std::get<LinkFailed>(expired[0]).reason, "backchannel delivery timeout");
  // The key repeats the kind, link and hash the send waited under, so an empty result means the
  // entry is gone, not that the key differs.
  EXPECT_FALSE(process_backchannel_result(rig.manager, {0, rig.link_id, rig.hash}).has_value());
}

TEST(BackchannelDelivery, SendsFailAtOnceWithoutABackchannelOrRoomForTheCommand) {
  BackchannelRig rig;
  // Nothing takes commands off here, so 64 sends fill the channel and the next one is refused.
  for (size_t i = 0; i < kBackchannelCommandCapacity; ++i) rig.send();
  auto full = send_via_backchannel(rig.manager, link_delivery_testing::message_packing_to(200), rig.destination);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "backchannel command channel full");
  Hash16 unknown;
  unknown.fill(0x99);
  // The channel is still full, so this error also shows that the link is looked up before the
  // command is queued.
  auto missing = send_via_backchannel(rig.manager, link_delivery_testing::message_packing_to(200), unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "backchannel link not found");
}

// The peer that opened the link takes no resource on it: what does not fit one packet is
// handed back for an outbound link, and nothing is queued for it.
TEST(BackchannelDelivery, OnlyAMessageThatFitsOneLinkPacketIsSent) {
  BackchannelRig rig;
  auto fits = send_via_backchannel(rig.manager, link_delivery_testing::message_packing_to(rns::link::kLinkMdu),
                                   rig.destination);
  EXPECT_TRUE(fits.has_value());
  // One byte over the limit; the send above, at exactly kLinkMdu, is accepted.
  const LxmfMessage large = link_delivery_testing::message_packing_to(rns::link::kLinkMdu + 1);
  auto refused = send_via_backchannel(rig.manager, large, rig.destination);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, BackchannelError::Kind::TooLarge);
  EXPECT_EQ(refused.error().returned.hash, large.hash);
  // The one command and the one pending entry belong to the first send.
  EXPECT_EQ(rig.commands.second.len(), 1u);
  EXPECT_EQ(rig.manager.backchannel.pending.size(), 1u);
  EXPECT_TRUE(backchannel_status(rig.manager, rig.destination).has_value()) << "the backchannel stays for others";
}

TEST(BackchannelDelivery, ClosingTheLinkFailsEverySendOnIt) {
  BackchannelRig rig;
  rig.send();
  rig.send();
  // No poll follows, so one send has an unread reply and the other has none when the link closes.
  // Both must fail the same way.
  rig.reply(LinkSendOutcome{LinkSendOutcome::SentAsPacket{rig.hash, rig.link_id}});
  const LinkDeliveryOutcomes outcomes = close_backchannel_link(rig.manager, rig.link_id);
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& outcome : outcomes) EXPECT_EQ(std::get<LinkFailed>(outcome).reason, "link closed");
  EXPECT_FALSE(backchannel_status(rig.manager, rig.destination).has_value());
  // The close has already reported both sends; a later poll must not report them again.
  EXPECT_TRUE(poll_link_deliveries(rig.manager).empty());
}

}  // namespace
}  // namespace lxmf::link_delivery_backchannel_test
