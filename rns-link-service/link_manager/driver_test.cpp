/*
 * Exercises the link manager's command handling and its long-running task against a ManagerRig,
 * with peer links set up by establish_link. The first tests call handle_link_command or
 * send_link_data directly and read the reply at once, then inspect what the manager queued for the
 * transport. The last two move the manager into a spawned task and step it by hand with io.poll()
 * and manual timers, so no real time passes. Draining the rig with sent() or sent_packets()
 * separates the packets of one step from those of the step before.
 */
#include "rns-link-service/link_manager/driver.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "base/sync/shutdown.hpp"
#include "base/sync/task.hpp"
#include "base/timers.hpp"
#include "rns-link-service/link_client/testing.hpp"
#include "rns-link-service/link_manager/resources.hpp"
#include "rns-link-service/link_manager/testing.hpp"

namespace rns::link_service::link_manager_driver_test {
namespace {

using lm_testing::ManagerRig;
using wire::PacketContext;

// `make` receives the reply sender and returns the command alternative that carries it.
// handle_link_command is a plain call, so its answer has to be in the oneshot by the time it
// returns; a command left unanswered makes value() throw and fails the test.
template <typename T>
T run_command(ManagerRig& rig, auto make) {
  auto [tx, rx] = base::oneshot<T>();
  handle_link_command(rig.manager, LinkCommand{make(std::move(tx))});
  return rx.try_recv().value();
}

LinkSendOutcome send(ManagerRig& rig, const Hash16& link_id, size_t size) {
  return run_command<LinkSendOutcome>(rig, [&](auto reply) {
    return LinkCommand::Send{false, link_id, ByteVec(size, 'x'), std::move(reply)};
  });
}

std::expected<ChannelMessageSent, ChannelSendFailure> send_message(ManagerRig& rig, const Hash16& link_id) {
  using Result = std::expected<ChannelMessageSent, ChannelSendFailure>;
  return run_command<Result>(rig, [&](auto reply) {
    return LinkCommand::SendChannelMessage{link_id, ChannelMessage{7, ByteVec{'m'}}, std::move(reply)};
  });
}

TEST(LinkManagerDriverTest, SendChoosesPacketOrResourceAndRefusesWhatItCannotSend) {
  enum class Expect { Packet, Resource, UnknownLink, LinkNotActive };
  struct Case {
    const char* name;
    size_t size;
    link::LinkState state;
    bool known;
    Expect expect;
  };
  // The first two sizes sit on either side of the boundary: kLinkMdu bytes still go as one packet,
  // one byte more turns into a resource. The last two use 10 bytes, so size cannot be the cause of
  // the refusal.
  const std::vector<Case> cases = {{"mdu fits a packet", link::kLinkMdu, link::LinkState::Active, true, Expect::Packet},
                                   {"one more is a resource", link::kLinkMdu + 1, link::LinkState::Active, true,
                                    Expect::Resource},
                                   {"stale link", 10, link::LinkState::Stale, true, Expect::LinkNotActive},
                                   {"unknown link", 10, link::LinkState::Active, false, Expect::UnknownLink}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    const link::Link peer = lm_testing::establish_link(rig);
    // Drains what establishing the link queued, so the packet counts below cover this one send.
    rig.sent();
    // The state is set directly in the manager's entry, which spares the test from waiting for a
    // link to go stale.
    rig.manager.links.at(peer.link_id).link.state = c.state;
    const Hash16 id = c.known ? peer.link_id : Hash16{0x99};
    LinkSendOutcome outcome = send(rig, id, c.size);
    auto packets = rig.sent_packets();
    switch (c.expect) {
      case Expect::Packet: {
        auto* sent = std::get_if<LinkSendOutcome::SentAsPacket>(&outcome.value);
        ASSERT_NE(sent, nullptr);
        ASSERT_EQ(packets.size(), 1u);
        // The hash reported to the messenger has to equal the one computed from the raw bytes
        // queued for the transport, since a later proof refers to that hash.
        EXPECT_EQ(sent->packet_hash, wire::packet_hash(packets[0].span(), wire::HeaderType::Header1));
        break;
      }
      case Expect::Resource:
        ASSERT_TRUE(std::holds_alternative<LinkSendOutcome::SentAsResource>(outcome.value));
        // Starting a resource queues a single packet, its advertisement; the data itself is not
        // pushed out along with it.
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(wire::parse_packet_header(packets[0].span())->header.context, PacketContext::ResourceAdv);
        break;
      case Expect::UnknownLink:
      case Expect::LinkNotActive: {
        auto* failed = std::get_if<LinkSendOutcome::SendFailed>(&outcome.value);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->failure.kind, c.expect == Expect::UnknownLink ? LinkSendFailure::Kind::UnknownLink
                                                                        : LinkSendFailure::Kind::LinkNotActive);
        // A refused send must leave nothing behind in the transport inbox.
        EXPECT_TRUE(packets.empty());
      }
    }
  }
}

// Each outbound transfer holds its data until it is proven; a peer's requests must not make
// the node hold more of them on one link than a receiver takes at once.
TEST(LinkManagerDriverTest, OutboundResourcesPerLinkAreCappedAndTheSendFails) {
  ManagerRig rig;
  const link::Link peer = lm_testing::establish_link(rig);
  rig.sent();
  std::vector<Hash32> started;
  // The bound is inclusive, so the loop makes one send more than the cap. With exactly
  // kMaxOutboundResourcesPerLink successes counted below, exactly one send was refused.
  for (size_t i = 0; i <= kMaxOutboundResourcesPerLink; ++i) {
    LinkSendOutcome outcome = send(rig, peer.link_id, link::kLinkMdu + 1);
    if (auto* sent = std::get_if<LinkSendOutcome::SentAsResource>(&outcome.value)) {
      started.push_back(sent->resource_hash);
      continue;
    }
    auto* failed = std::get_if<LinkSendOutcome::SendFailed>(&outcome.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->failure.kind, LinkSendFailure::Kind::ResourceNotStarted);
  }
  EXPECT_EQ(started.size(), kMaxOutboundResourcesPerLink);
  EXPECT_EQ(rig.manager.links.at(peer.link_id).outbound_resources.size(), kMaxOutboundResourcesPerLink);
  rig.sent();

  // Once the receiver turns one down there is room again.
  rig.receive(testing::link_test_encrypted(peer, PacketContext::ResourceRcl, started.front()));
  // The peer's ResourceRcl names the first started hash, and that frees one slot. This send would
  // fail with ResourceNotStarted if the cancelled transfer still counted.
  LinkSendOutcome again = send(rig, peer.link_id, link::kLinkMdu + 1);
  EXPECT_TRUE(std::holds_alternative<LinkSendOutcome::SentAsResource>(again.value));
}

TEST(LinkManagerDriverTest, StaleLinkStillTakesChannelMessages) {
  ManagerRig rig;
  const link::Link peer = lm_testing::establish_link(rig);
  // The same state makes a plain Send fail with LinkNotActive in the first test; channel messages
  // are accepted in it.
  rig.manager.links.at(peer.link_id).link.state = link::LinkState::Stale;
  auto sent = send_message(rig, peer.link_id);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(sent->sequence, 0);
}

TEST(LinkManagerDriverTest, FullInboxCountsNothingAndConsumesNoSequence) {
  ManagerRig rig(4);
  const link::Link peer = lm_testing::establish_link(rig);
  rig.sent();
  // Fills the transport inbox with filler commands until one is refused, so that the sends below
  // find no room.
  while (rig.transport.first.try_send(transport::cmd::Shutdown{}).has_value()) {
  }
  // A reference into the manager's map, so the checks further down read the live counters; the two
  // values after it are copies taken before the failed sends.
  const link::Link& link = rig.manager.links.at(peer.link_id).link;
  const uint64_t tx_bytes = link.tx_bytes;
  const uint64_t tx_packets = link.tx_packets;
  auto data = send_link_data(rig.manager, peer.link_id, ByteVec{'d'});
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().kind, LinkSendFailure::Kind::TransportFull);
  auto message = send_message(rig, peer.link_id);
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().kind, ChannelSendFailure::Kind::TransportFull);
  EXPECT_EQ(link.tx_bytes, tx_bytes);
  EXPECT_EQ(link.tx_packets, tx_packets);
  // Empties the inbox, fillers included, so the next message has room.
  rig.sent();
  auto after = send_message(rig, peer.link_id);
  ASSERT_TRUE(after.has_value());
  // The refused message did not use up number 0. Had it done so, this one would carry sequence 1.
  EXPECT_EQ(after->sequence, 0);
}

TEST(LinkManagerDriverTest, FullChannelWindowIsNotReadyToSend) {
  ManagerRig rig;
  const link::Link peer = lm_testing::establish_link(rig);
  std::optional<ChannelSendFailure> failure;
  // No proof is ever delivered here, so the window fills up. The limit of 64 ends the loop if the
  // channel never refuses, and the assertion after it then reports that.
  for (int i = 0; i < 64 && !failure; ++i) {
    auto sent = send_message(rig, peer.link_id);
    if (!sent) failure = sent.error();
    // Drains the inbox each round, so the failure that ends the loop comes from the channel and
    // not from a full transport.
    rig.sent();
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message(), "channel not ready to send");
}

// Manual timers that count the loop's clock reads (one per turn that looks at its tick) and
// stop the loop through `shutdown` once `limit` reads were made, so that a loop that never
// suspends ends instead of holding the test.
class CountingTimers final : public base::TimerSource {
 public:
  CountingTimers(base::ShutdownSignal shutdown, size_t limit) : shutdown_(std::move(shutdown)), limit_(limit) {}
  // The interface makes now() const, hence the mutable counter. The comparison is an equality, so
  // the trigger fires on the read that reaches the limit and not on later ones.
  base::MonoInstant now() const override {
    if (++reads == limit_) shutdown_.trigger();
    return inner.now();
  }
  asio::awaitable<void> sleep_until(base::MonoInstant deadline) override { return inner.sleep_until(deadline); }

  base::ManualTimers inner;
  mutable size_t reads = 0;

 private:
  base::ShutdownSignal shutdown_;
  size_t limit_;
};

// With the transport's event channel closed the loop waits for commands and its tick, and
// runs no turn in between: a loop that keeps selecting the closed channel never suspends.
TEST(LinkManagerDriverTest, ClosedEventChannelLeavesTheLoopIdle) {
  constexpr size_t kTurnLimit = 10'000;
  // An idle loop needs a handful of clock reads, well under 16, while a spinning one runs on to
  // 10,000 before it is stopped. The wide gap keeps the check from depending on the exact number
  // of turns.
  constexpr size_t kIdleReads = 16;
  asio::io_context io;
  base::ShutdownSignal shutdown;
  CountingTimers timers(shutdown, kTurnLimit);
  ManagerRig rig;
  // The manager reads the inner clock directly: it shares the loop's time, but its own reads do
  // not add to the count.
  rig.manager.clock = timers.inner.clock();
  const link::Link peer = lm_testing::establish_link(rig);
  rig.sent();
  auto [commands_tx, commands_rx] = base::channel<LinkCommand>(kLinkCommandCapacity);
  auto body = drive_delivery_link_manager(std::move(rig.manager), std::move(commands_rx), shutdown, timers);
  base::TaskHandle task = base::spawn(io.get_executor(), std::move(body), "delivery link manager");
  { auto closing = std::move(rig.events.first); }

  // poll() runs whatever is ready and returns once nothing is, so it comes back as soon as the
  // loop suspends.
  io.poll();
  EXPECT_LT(timers.reads, kIdleReads) << "loop turns while idle";
  // The closed event channel alone must not end the task, because commands can still arrive.
  EXPECT_FALSE(task.is_finished());

  // Still served: a command and a tick wake it, and it is idle again afterwards.
  timers.reads = 0;
  auto [reply_tx, reply_rx] = base::oneshot<std::expected<LinkPacketSent, LinkSendFailure>>();
  LinkCommand command{LinkCommand::SendPacket{peer.link_id, ByteVec{'d'}, std::move(reply_tx)}};
  ASSERT_TRUE(commands_tx.try_send(std::move(command)).has_value());
  io.poll();
  // Moves manual time one tick period ahead, which makes the loop's sleep due without waiting.
  timers.inner.advance(kLinkManagerTickPeriod);
  io.poll();
  EXPECT_LT(timers.reads, kIdleReads);
  auto reply = reply_rx.try_recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->has_value());
  EXPECT_EQ(rig.sent_packets().size(), 1u);

  { auto closing = std::move(commands_tx); }
  io.poll();
  // Dropping the last command sender ends the task without any shutdown signal.
  EXPECT_TRUE(task.is_finished());
}

// A stopping node tells each peer its link is gone, so the peer opens a new one for its next
// message instead of sending into a link nobody holds any more.
TEST(LinkManagerDriverTest, StoppingClosesEveryLinkWithALinkCloseToItsPeer) {
  asio::io_context io;
  base::ShutdownSignal shutdown;
  base::ManualTimers timers;
  ManagerRig rig;
  rig.manager.clock = timers.clock();
  link::Link first = lm_testing::establish_link(rig);
  link::Link second = lm_testing::establish_link(rig);
  rig.sent();
  auto [commands_tx, commands_rx] = base::channel<LinkCommand>(kLinkCommandCapacity);
  auto body = drive_delivery_link_manager(std::move(rig.manager), std::move(commands_rx), shutdown, timers);
  base::TaskHandle task = base::spawn(io.get_executor(), std::move(body), "delivery link manager");
  io.poll();
  // The first tick runs at start and must send nothing on two fresh links; otherwise the packets
  // collected after the stop would be mixed with others.
  EXPECT_TRUE(rig.sent_packets().empty());

  shutdown.trigger();
  io.poll();
  ASSERT_TRUE(task.is_finished());
  size_t closes = 0;
  for (const auto& raw : rig.sent_packets()) {
    auto parsed = wire::parse_packet_header(raw.span());
    ASSERT_TRUE(parsed);
    if (parsed->header.context != PacketContext::LinkClose) continue;
    ++closes;
    // A link packet carries the link id as its destination hash, which tells whose close this is.
    link::Link& peer = parsed->header.dest_hash == first.link_id ? first : second;
    // The peer's own handler has to accept the payload, so this checks the content of the close
    // and not just its context byte. Together with the count of 2 and both final states, it shows
    // one valid close per link.
    EXPECT_TRUE(link::handle_link_close(peer, raw.span().subspan(parsed->header_len)));
  }
  EXPECT_EQ(closes, 2u);
  EXPECT_EQ(first.state, link::LinkState::Closed);
  EXPECT_EQ(second.state, link::LinkState::Closed);
}

}  // namespace
}  // namespace rns::link_service::link_manager_driver_test
