// Direct LXMF delivery on the line A - T - B beyond one message: a message split into segments,
// messages queued behind each other on one link until it idles out, and deliveries that end in
// a failure or a rejection. A's transport commands pass through a relay so the test sees what
// the manager hands out on each poll.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "rns-link/key_derivation.hpp"
#include "tests/lxmf/lxmf_link_delivery_fixture.hpp"

namespace rns::harness {
namespace lxmf_link_delivery_more_test {
namespace {

using namespace std::chrono_literals;
using lxmf::DeliveryState;
using wire::PacketContext;

// Relies on the resource contexts being consecutive values of the enum, both ends included. A
// context added between them would be counted too.
bool is_resource_context(PacketContext context) {
  return context >= PacketContext::Resource && context <= PacketContext::ResourceRcl;
}

// Puts the relay channel between A's delivery manager and A's transport. What the manager sends
// stays in the relay until forward() runs, so a test that polls without step() has to forward by
// itself or nothing leaves A.
class LxmfLinkDeliveryMoreTest : public lxmf_link_delivery_fixture::LxmfLinkDeliveryFixture {
 protected:
  LxmfLinkDeliveryMoreTest() { delivery.transport_sender = relay.first; }

  // Passes what A's manager handed out since the last call on to A's transport; the number of
  // resource packets among it.
  size_t forward() {
    // Every command is passed on whatever its kind; only outbound packets with a readable header
    // and a resource context are counted. The pointers from get_if point into the command, so they
    // are read before it is moved away.
    size_t resource_packets = 0;
    for (auto& command : take_queued(relay.second)) {
      if (const auto* out = std::get_if<transport::cmd::Outbound>(&command)) {
        auto parsed = wire::parse_packet_header(out->packet.raw.span());
        if (parsed && is_resource_context(parsed->header.context)) ++resource_packets;
      } else if (const auto* gone = std::get_if<transport::cmd::DeregisterDestination>(&command)) {
        deregistered.push_back(gone->destination_hash);
      }
      a.send(std::move(command));
    }
    return resource_packets;
  }

  // One 500 ms step of A's engine: what arrived, then the poll.
  void step() {
    // The order matters for the count. The first forward() empties the relay of what dispatching
    // the events produced, so the second one, after the poll, counts that poll's packets alone.
    // Its result feeds the maximum, while the first result is dropped.
    net.advance(500ms);
    lxmf::dispatch_delivery_link_events(delivery, *inbound, dispatch);
    forward();
    for (auto& outcome : lxmf::poll_link_deliveries(delivery)) outcomes.push_back(std::move(outcome));
    most_actions_per_poll = std::max(most_actions_per_poll, forward());
    net.settle();
  }

  // The count is the total held in outcomes, not the number of new ones: a test that already has
  // three asks for 4 to wait for one more. Reaching the limit ends the loop silently, so callers
  // check the size afterwards.
  void run_until_outcomes(size_t count, base::MonoDuration limit) {
    for (base::MonoDuration t{}; t < limit && outcomes.size() < count; t += 500ms) step();
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure the test
  // goes on with an all-zero link id.
  Hash16 start(const lxmf::LxmfMessage& message) {
    auto link_id = lxmf::start_link_delivery(delivery, message, dest_b, 1, std::nullopt, false, true);
    EXPECT_TRUE(link_id.has_value());
    return link_id.value_or(Hash16{});
  }

  // Queued behind the session's current message, as the messenger queues on a busy link.
  void queue_on(const Hash16& link_id, const lxmf::LxmfMessage& message) {
    // Only appends to the queue and starts nothing; a later poll has to pick the entry up. The
    // session must exist, since at() throws for an unknown link id.
    delivery.sessions.at(link_id).queue.push_back(
        {message, std::nullopt, delivery.clock->now_mono(), false, message.hash});
  }

  // The generator is seeded anew on each call, so equal sizes give equal content and a longer
  // message begins with the bytes of a shorter one. Random bytes leave compression almost nothing
  // to gain.
  lxmf::LxmfMessage random_message(size_t size) {
    std::mt19937 rng(20);
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(rng());
    return signed_message(std::move(content));
  }

  void identify_a() {
    delivery.identification_enabled = true;
    delivery.identification_public_key = identity_a.public_key();
    delivery.identification_signing_key = identity::clone_signing_key(identity_a);
  }

  // Keeps the order in which the outcomes came and skips the other kinds, so comparing the result
  // with a list proves order but does not rule out extra failures. Tests check outcomes.size() for
  // that.
  std::vector<std::pair<Hash16, std::optional<Hash32>>> delivered() const {
    std::vector<std::pair<Hash16, std::optional<Hash32>>> out;
    for (const auto& outcome : outcomes) {
      if (const auto* d = std::get_if<lxmf::LinkDelivered>(&outcome)) out.emplace_back(d->link_id, d->message_hash);
    }
    return out;
  }

  std::pair<base::Sender<transport::TransportCommand>, base::Receiver<transport::TransportCommand>> relay =
      base::channel<transport::TransportCommand>(transport::kInboxCapacity);
  std::vector<Hash16> deregistered;
  // Highest number of resource packets, not of all commands, that one poll handed out. It is never
  // reset during a test.
  size_t most_actions_per_poll = 0;
};

TEST_F(LxmfLinkDeliveryMoreTest, MessageOfTwoAndAHalfMegabytesGoesInThreeSegments) {
  const lxmf::LxmfMessage message = random_message(2'500'000);
  const ByteVec packed = *lxmf::pack_lxmf_message(message);
  const Hash16 link_id = start(message);

  std::set<uint64_t> segments;
  for (base::MonoDuration t{}; t < 400s && outcomes.empty(); t += 500ms) {
    step();
    // Looked up again on each step because the session may be gone and its resource may be absent
    // at that moment. Segments are sampled once per 500 ms step, so the test needs each one to be
    // current at the end of at least one step.
    auto session = delivery.sessions.find(link_id);
    if (session == delivery.sessions.end() || !session->second.resource) continue;
    EXPECT_EQ(session->second.resource->total_segments, 3u);
    segments.insert(session->second.resource->segment_index);
  }
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(delivered(), (std::vector<std::pair<Hash16, std::optional<Hash32>>>{{link_id, message.hash}}));
  EXPECT_EQ(segments, (std::set<uint64_t>{1, 2, 3}));
  // The lower bound below keeps this check from passing merely because no resource packet was
  // counted.
  EXPECT_LE(most_actions_per_poll, static_cast<size_t>(lxmf::kMaxResourceActionsPerPoll));
  EXPECT_GT(most_actions_per_poll, 0u);

  const std::vector<double> progress = progress_events();
  for (size_t i = 1; i < progress.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(progress[i], progress[i - 1]);
    // Below 0.99 each event must reach a new whole percent: 0.109 followed by 0.112 passes (10,
    // then 11), while 0.101 followed by 0.109 fails (10 both times). From 0.99 on, progress only
    // must not fall.
    if (progress[i] < 0.99) {
      EXPECT_GT(std::floor(100 * progress[i]), std::floor(100 * progress[i - 1]));
    }
  }
  // Delivered only after the proof of the last segment.
  ASSERT_GE(delivery.events.size(), 2u);
  const auto& proof = delivery.events[delivery.events.size() - 2];
  EXPECT_EQ(proof.step, lxmf::DeliveryStep::ResourceTransferring);
  EXPECT_EQ(proof.progress, 1.0);
  EXPECT_EQ(delivery.events.back().step, lxmf::DeliveryStep::Delivered);

  auto received = take_queued(resources.second);
  // The three segments come out at B as one resource with the joined bytes, not as three.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].link_id, link_id);
  EXPECT_TRUE(received[0].data == packed);
}

// The two short messages reach B as link data packets and the 20,000-byte one as a resource, so
// each kind is read from its own channel.
TEST_F(LxmfLinkDeliveryMoreTest, QueuedMessagesFollowOnTheSameLinkUntilItIdlesOut) {
  identify_a();
  const std::vector<lxmf::LxmfMessage> messages = {signed_message("first"), signed_message("second"),
                                                   random_message(20'000)};
  const Hash16 link_id = start(messages[0]);
  queue_on(link_id, messages[1]);
  queue_on(link_id, messages[2]);

  run_until_outcomes(3, 120s);
  EXPECT_EQ(delivered(), (std::vector<std::pair<Hash16, std::optional<Hash32>>>{
                             {link_id, messages[0].hash}, {link_id, messages[1].hash}, {link_id, messages[2].hash}}));
  auto packets = take_queued(link_data.second);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1].link_id, link_id);
  auto received = take_queued(resources.second);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].link_id, link_id);
  EXPECT_TRUE(received[0].data == *lxmf::pack_lxmf_message(messages[2]));
  auto identifications = take_queued(identified.second);
  // One identification serves the whole link, though three messages went over it.
  ASSERT_EQ(identifications.size(), 1u);
  EXPECT_EQ(identifications[0].identity_hash, identity_a.hash());

  // Idle exactly 600 s is still kept; the next step tears the link down.
  const base::MonoInstant last_send = *delivery.sessions.at(link_id).link.last_outbound;
  while (delivery.clock->now_mono() - last_send < 600s) step();
  // The loop stops at the first instant that is 600 s or later. Equality shows the limit itself
  // was hit, not 600.5 s, so the checks around the next step really test the boundary.
  ASSERT_EQ(delivery.clock->now_mono() - last_send, 600s);
  ASSERT_TRUE(delivery.sessions.contains(link_id));
  step();
  EXPECT_FALSE(delivery.sessions.contains(link_id));
  EXPECT_FALSE(delivery.link_cache.contains(dest_b));
  EXPECT_EQ(deregistered, std::vector<Hash16>{link_id});
  // B reports the link closed as well, so the teardown reached the other end and was not just A
  // forgetting its session.
  EXPECT_EQ(take_queued(closed.second), std::vector<Hash16>{link_id});
  // An idle teardown adds no outcome, as no message was waiting on the link.
  EXPECT_EQ(outcomes.size(), 3u);

  const lxmf::LxmfMessage next = signed_message("after the pause");
  const Hash16 next_link = start(next);
  EXPECT_NE(next_link, link_id);
  run_until_outcomes(4, 20s);
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(delivered().back(), std::make_pair(next_link, next.hash));
  packets = take_queued(link_data.second);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].link_id, next_link);
}

TEST_F(LxmfLinkDeliveryMoreTest, SilentPathEndsTheEstablishmentAfterSixSeconds) {
  // Both connections are paused before the start, so the link request gets no answer.
  at.pause();
  tb.pause();
  const lxmf::LxmfMessage message = signed_message("into the void");
  const Hash16 link_id = start(message);
  // Twelve steps of 500 ms make exactly 6 s, at which the session is still establishing. The
  // thirteenth, at 6.5 s, is the one that fails it.
  for (int i = 0; i < 12; ++i) step();
  ASSERT_TRUE(outcomes.empty());
  EXPECT_EQ(delivery.sessions.at(link_id).state, DeliveryState::Establishing);

  step();
  ASSERT_EQ(outcomes.size(), 1u);
  const auto* failed = std::get_if<lxmf::LinkFailed>(&outcomes[0]);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, "link establishment timeout");
  EXPECT_EQ(failed->message_hash, message.hash);
  EXPECT_FALSE(delivery.sessions.contains(link_id));
  EXPECT_FALSE(delivery.link_cache.contains(dest_b));
  EXPECT_EQ(deregistered, std::vector<Hash16>{link_id});
}

TEST_F(LxmfLinkDeliveryMoreTest, RecipientEndingATransferEndsTheMessagesOfTheLink) {
  // Builds B's refusal by hand with the key from A's session, which works because both ends of a
  // link share the derived key. The payload is the encrypted resource hash, so a transfer must be
  // under way when this is called.
  const auto refuse = [this](const Hash16& link_id) {
    const lxmf::LinkDeliverySession& session = delivery.sessions.at(link_id);
    auto token = link::link_encrypt(*session.link.derived_key, session.resource->resource_hash);
    ASSERT_TRUE(token.has_value());
    ByteVec raw = wire::pack_packet_header(
        lxmf::delivery_link_header(link_id, wire::PacketType::DATA, PacketContext::ResourceRcl));
    base::append(raw, *token);
    b.send(transport::cmd::Outbound{{base::Bytes(std::move(raw)), link_id}});
  };
  // Goes through B's link manager instead of a handmade packet, so B closes the link on its own
  // side.
  const auto close = [this](const Hash16& link_id) {
    ASSERT_TRUE(commands.first.try_send(link_service::LinkCommand{
        link_service::LinkCommand::CloseLink{link_id, link::LinkCloseReason::DestinationClosed, true}}));
  };
  struct Case {
    const char* name;
    std::function<void(const Hash16&)> act;
    std::vector<std::string> ends;  // the current message, then the two queued ones
    bool session_stays;
  };
  // The cases run in one fixture, one after the other. The first leaves neither session nor cache
  // entry for dest_b, so the second starts on a new link.
  const Case cases[] = {
      // The queued ones were never tried: they go back to the router for the next link.
      {"recipient closes the link", close, {"failed: link closed", "returned", "returned"}, false},
      // Only the refused message ends; the queued ones go on over the same link.
      {"recipient refuses the resource", refuse, {"rejected: resource rejected", "delivered", "delivered"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the outcomes of the previous case would satisfy run_until_outcomes at once.
    outcomes.clear();
    const std::vector<lxmf::LxmfMessage> messages = {random_message(300'000), signed_message("queued 1"),
                                                     signed_message("queued 2")};
    const Hash16 link_id = start(messages[0]);
    queue_on(link_id, messages[1]);
    queue_on(link_id, messages[2]);
    // Waits up to 200 steps, 100 s, until the transfer is well under way, so that the action hits
    // a running resource and both other messages are still queued.
    for (int i = 0; i < 200 && delivery.sessions.at(link_id).message.progress < 0.2; ++i) step();
    ASSERT_GE(delivery.sessions.at(link_id).message.progress, 0.2);
    ASSERT_TRUE(outcomes.empty());

    c.act(link_id);
    run_until_outcomes(messages.size(), 20s);
    ASSERT_EQ(outcomes.size(), messages.size());
    std::vector<std::string> ends;
    for (size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE(i);
      std::visit(
          [&](const auto& outcome) {
            // Outcomes must come in sending order: the current message first, then the queue from
            // its front.
            EXPECT_EQ(outcome.message_hash, messages[i].hash);
            EXPECT_EQ(outcome.link_id, link_id);
          },
          outcomes[i]);
      if (const auto* rejected = std::get_if<lxmf::LinkRejected>(&outcomes[i])) {
        ends.push_back("rejected: " + rejected->reason);
      } else if (const auto* failed = std::get_if<lxmf::LinkFailed>(&outcomes[i])) {
        ends.push_back("failed: " + failed->reason);
      } else if (std::holds_alternative<lxmf::LinkReturned>(outcomes[i])) {
        ends.emplace_back("returned");
      } else {
        // Whatever is not rejected, failed or returned counts as delivered here, so a further
        // outcome kind would need its own branch.
        ends.emplace_back("delivered");
      }
    }
    EXPECT_EQ(ends, c.ends);
    EXPECT_EQ(delivery.sessions.contains(link_id), c.session_stays);
    EXPECT_EQ(delivery.link_cache.contains(dest_b), c.session_stays);
  }
}

// With room for a single command, the start gets its first slot but not the second. It must then
// leave no trace: no command in the channel, no session and no cache entry.
TEST_F(LxmfLinkDeliveryMoreTest, FullInboxAtTheSecondReservationRegistersNothing) {
  auto [tx, rx] = base::channel<transport::TransportCommand>(1);
  delivery.transport_sender = tx;
  const lxmf::LxmfMessage message = signed_message("no room yet");
  auto started = lxmf::start_link_delivery(delivery, message, dest_b, 1, std::nullopt, false, true);
  ASSERT_FALSE(started.has_value());
  // Tells a full inbox, where trying again makes sense, from a closed one.
  EXPECT_FALSE(started.error().closed);
  // The packed bytes are compared to show that the message comes back unchanged, ready to be sent
  // again as it is.
  EXPECT_EQ(lxmf::pack_lxmf_message(started.error().message), lxmf::pack_lxmf_message(message));
  EXPECT_TRUE(take_queued(rx).empty());
  EXPECT_TRUE(delivery.sessions.empty());
  EXPECT_TRUE(delivery.link_cache.empty());

  // With room again, the message handed back goes out.
  delivery.transport_sender = relay.first;
  const Hash16 link_id = start(started.error().message);
  run_until_outcomes(1, 20s);
  EXPECT_EQ(delivered(), (std::vector<std::pair<Hash16, std::optional<Hash32>>>{{link_id, message.hash}}));
}

}  // namespace
}  // namespace lxmf_link_delivery_more_test
}  // namespace rns::harness
