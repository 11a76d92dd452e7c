// Direct LXMF delivery over a link on the in-process line A - T - B, T forwarding: B serves
// lxmf.delivery with a link manager and its driver; A's link-delivery manager opens a link,
// sends a message as one packet or as a resource, and reports progress and the outcome.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/task.hpp"
#include "lxmf-core/link_delivery.hpp"
#include "lxmf-core/link_delivery_backchannel.hpp"
#include "lxmf-core/link_delivery_dispatch.hpp"
#include "lxmf-core/link_delivery_poll.hpp"
#include "lxmf-core/message.hpp"
#include "rns-identity/destination.hpp"
#include "rns-runtime/link_manager.hpp"
#include "rns-runtime/link_manager_driver.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"

namespace rns::harness {
namespace lxmf_link_delivery_test {
namespace {

using namespace std::chrono_literals;
using transport::DestinationEvent;

// Steps two delivery managers by hand on the harness clock, A's and B's, and checks what they
// report against what reached the far side. A's manager reads transport events from a channel that
// the fixture drains. B's inbound side is a link manager running as a task, whose results come out
// through channels that run_b feeds into B's manager. A test starts a send, runs one or both sides
// until an outcome shows up or a limit passes, then compares outcomes, progress events and
// received bytes. Time moves in run_a, so B's manager ages only when both sides are run together.
constexpr std::string_view kDelivery = "lxmf.delivery";

// Shared setup for the tests: the network, both identities, B's link manager task and the two
// delivery managers. Members are built in declaration order, and several initializers read earlier
// ones, so reordering the fields can break construction.
class LxmfLinkDeliveryTest : public ::testing::Test {
 protected:
  LxmfLinkDeliveryTest() {
    auto [tx, rx] = base::channel<DestinationEvent>(256);
    dest_b = identity::destination_hash(kDelivery, identity_b.hash());
    source_a = identity::destination_hash(kDelivery, identity_a.hash());
    // The sending half goes to B's transport and the receiving half to the link manager below, so
    // events for dest_b reach the manager through this one channel.
    b.send(transport::cmd::RegisterDestination{std::string(kDelivery), dest_b, tx});
    runtime::LinkManager manager =
        runtime::LinkManager::create(b.inbox(), std::move(rx), identity_b, kDelivery, std::nullopt, net.clock());
    // The manager gets the sending halves and the tests read the receiving halves. They have to be
    // set here, because the manager is moved into its driver a few lines down.
    manager.link_data_tx = link_data.first;
    manager.resource_tx = resources.first;
    manager.peer_identified_tx = identified.first;
    manager.packet_proof_tx = packet_proofs.first;
    manager.resource_sent_tx = resources_sent.first;
    manager.resource_failed_tx = resources_failed.first;
    manager.link_closed_tx = closed.first;
    auto body = runtime::drive_delivery_link_manager(std::move(manager), std::move(commands.second), shutdown,
                                                     net.timers());
    task = base::spawn(net.executor(), std::move(body), "delivery link manager");
    identity::Destination destination = identity::Destination::create(identity_b, std::string(kDelivery));
    // A needs B's announce before it can open a link through T; the two seconds after it let the
    // announce travel both hops.
    b.send_packet(*identity::destination_announce(destination, identity_b, false, std::nullopt, net.now()));
    net.advance(2s);

    auto [inbound_tx, inbound_rx] = base::channel<DestinationEvent>(1024);
    delivery.transport_sender = a.inbox();
    delivery.inbound_sender = inbound_tx;
    delivery.clock = net.clock().get();
    inbound.emplace(std::move(inbound_rx));
    // Answers for dest_b alone and gives nothing for another destination, so A's dispatch knows
    // exactly one peer key.
    dispatch.known_key = [this](const Hash16& destination) -> std::optional<crypto::Key32> {
      if (destination != dest_b) return std::nullopt;
      return identity_b.ed25519_public();
    };
  }

  // The body of a destructor runs before the members are destroyed, so the link manager task is
  // told to stop while the network and channels it uses still exist.
  ~LxmfLinkDeliveryTest() override { shutdown.trigger(); }

  lxmf::LxmfMessage signed_message(std::string content) {
    lxmf::LxmfMessage m = lxmf::new_lxmf_message(dest_b, source_a, "hello", std::move(content),
                                                 lxmf::DeliveryMethod::Direct);
    // Without compression the 300,000 equal letters of the large message keep their full size and
    // really need a resource.
    m.compress = false;
    // Callers dereference the message's hash straight away, so it has to be set by the time this
    // helper returns.
    EXPECT_TRUE(lxmf::sign_lxmf_message(m, *identity::clone_signing_key(identity_a)));
    return m;
  }

  // A's engine on harness time: dispatch what arrived, then poll, every 500 ms.
  void run_a(base::MonoDuration duration) {
    // A duration is rounded up to whole steps: 500 ms is one step, 750 ms would be two.
    for (base::MonoDuration t{}; t < duration; t += 500ms) {
      net.advance(500ms);
      lxmf::dispatch_delivery_link_events(delivery, *inbound, dispatch);
      // Polling after dispatch lets an event that arrived in this step count before the manager
      // looks at its deadlines.
      for (auto& outcome : lxmf::poll_link_deliveries(delivery)) outcomes.push_back(std::move(outcome));
      net.settle();
    }
  }

  // B's engine on the same steps: backchannels come and go with B's inbound links, and the
  // link manager's proof and resource records settle backchannel sends.
  void run_b() {
    // Identified peers are taken before closed links, so a link that did both since the last step
    // ends up closed and not registered again.
    for (auto& peer : take_queued(identified.second)) {
      lxmf::register_backchannel(b_delivery, peer.link_id, peer.identity_hash);
    }
    for (auto& link_id : take_queued(closed.second)) {
      for (auto& outcome : lxmf::close_backchannel_link(b_delivery, link_id)) b_outcomes.push_back(std::move(outcome));
    }
    std::vector<lxmf::BackchannelKey> proved;
    // The first field of the key tells the kinds apart, 0 for a packet and 1 for a resource, so a
    // packet hash is not matched against a resource.
    for (auto& p : take_queued(packet_proofs.second)) proved.push_back({0, p.link_id, p.packet_hash});
    for (auto& r : take_queued(resources_sent.second)) proved.push_back({1, r.link_id, r.resource_hash});
    for (const auto& key : proved) {
      // A proof that settles no backchannel send gives no outcome, and nothing is recorded for it.
      if (auto outcome = lxmf::process_backchannel_result(b_delivery, key)) b_outcomes.push_back(std::move(*outcome));
    }
    for (auto& f : take_queued(resources_failed.second)) {
      if (auto outcome = lxmf::process_backchannel_failure(b_delivery, f)) b_outcomes.push_back(std::move(*outcome));
    }
    // Proofs and failures are handed in first, so a send proved in this step is settled before the
    // poll can time it out.
    for (auto& outcome : lxmf::poll_link_deliveries(b_delivery)) b_outcomes.push_back(std::move(outcome));
  }

  void run_both(base::MonoDuration duration) {
    for (base::MonoDuration t{}; t < duration; t += 500ms) {
      // Exactly one step of A, which moves the clock, then one pass of B, which does not. B thus
      // sees what happened in that same half second.
      run_a(500ms);
      run_b();
    }
  }

  // A delivers a first message and then identifies on its link; B registers the backchannel.
  Hash16 open_backchannel() {
    // Identification is switched on before the link is started, since B can register a backchannel
    // only for a peer that has identified itself.
    delivery.identification_enabled = true;
    delivery.identification_public_key = identity_a.public_key();
    delivery.identification_signing_key = identity::clone_signing_key(identity_a);
    auto link_id = lxmf::start_link_delivery(delivery, signed_message("first"), dest_b, 1, std::nullopt, false, true);
    EXPECT_TRUE(link_id.has_value());
    // Gives up after 40 steps, which is 20 s of harness time.
    for (int i = 0; i < 40 && !lxmf::backchannel_status(b_delivery, source_a); ++i) run_both(500ms);
    auto status = lxmf::backchannel_status(b_delivery, source_a);
    EXPECT_TRUE(status.has_value());
    // Both ends name the link by the same id, which shows that B's way back is the link A opened.
    // The defaults keep a missing value from being dereferenced, as a failed EXPECT does not stop
    // the helper.
    EXPECT_EQ(status.value_or(lxmf::BackchannelStatus{}).link_id, link_id.value_or(Hash16{}));
    // Drops what the first message left behind, so a test sees only the events of its own reply.
    outcomes.clear();
    b_delivery.events.clear();
    return link_id.value_or(Hash16{});
  }

  lxmf::LxmfMessage reply_from_b(std::string content) {
    // Source and destination are swapped against signed_message, and the signature is made with
    // B's key.
    lxmf::LxmfMessage m =
        lxmf::new_lxmf_message(source_a, dest_b, "re", std::move(content), lxmf::DeliveryMethod::Direct);
    EXPECT_TRUE(lxmf::sign_lxmf_message(m, *identity::clone_signing_key(identity_b)));
    return m;
  }

  // Runs A until an outcome arrives or `limit` passes.
  void run_until_outcome(base::MonoDuration limit) {
    // An outcome left from an earlier send ends the loop before its first step, so clear the list
    // before waiting for another.
    for (base::MonoDuration t{}; t < limit && outcomes.empty(); t += 500ms) run_a(500ms);
  }

  std::vector<double> progress_events() const {
    std::vector<double> out;
    for (const auto& e : delivery.events) {
      // Events without a progress value are skipped; the rest keep their order.
      if (e.progress) out.push_back(*e.progress);
    }
    return out;
  }

  // B's check of what came over the link: unpacks, and A's signature holds.
  bool verified_at_b(const ByteVec& packed) const {
    auto message = lxmf::unpack_lxmf_message(packed);
    if (!message || !message->signature || !message->hash) return false;
    // The signature covers destination hash, source hash, payload and message hash in this order;
    // joined differently, the bytes would not verify.
    ByteVec signed_data(message->destination_hash.begin(), message->destination_hash.end());
    base::append(signed_data, message->source_hash);
    base::append(signed_data, *message->received_payload);
    base::append(signed_data, *message->hash);
    return message->destination_hash == dest_b && message->source_hash == source_a &&
           crypto::ed25519_verify(identity_a.ed25519_public(), signed_data, *message->signature);
  }

  // Stands first because the nodes and connections below are references obtained from it.
  TestNetwork net;
  Node& a = net.add_node("a");
  Node& t = net.add_node("t", {.transport_enabled = true});
  Node& b = net.add_node("b");
  Connection& at = net.connect(a, t);
  Connection& tb = net.connect(t, b);
  identity::Identity identity_a = identity::identity_generate();
  identity::Identity identity_b = identity::identity_generate();
  Hash16 dest_b{};
  Hash16 source_a{};
  // The driver task takes the receiving half; the sending half stays here for B's delivery
  // manager.
  std::pair<base::Sender<runtime::LinkCommand>, base::Receiver<runtime::LinkCommand>> commands =
      base::channel<runtime::LinkCommand>(runtime::kLinkCommandCapacity);
  std::pair<base::Sender<runtime::ReceivedLinkData>, base::Receiver<runtime::ReceivedLinkData>> link_data =
      base::channel<runtime::ReceivedLinkData>(64);
  std::pair<base::Sender<runtime::ReceivedResource>, base::Receiver<runtime::ReceivedResource>> resources =
      base::channel<runtime::ReceivedResource>(64);
  std::pair<base::Sender<runtime::PeerIdentified>, base::Receiver<runtime::PeerIdentified>> identified =
      base::channel<runtime::PeerIdentified>(64);
  std::pair<base::Sender<runtime::LinkPacketProven>, base::Receiver<runtime::LinkPacketProven>> packet_proofs =
      base::channel<runtime::LinkPacketProven>(64);
  std::pair<base::Sender<runtime::ResourceSent>, base::Receiver<runtime::ResourceSent>> resources_sent =
      base::channel<runtime::ResourceSent>(64);
  std::pair<base::Sender<runtime::ResourceFailed>, base::Receiver<runtime::ResourceFailed>> resources_failed =
      base::channel<runtime::ResourceFailed>(64);
  std::pair<base::Sender<Hash16>, base::Receiver<Hash16>> closed = base::channel<Hash16>(64);
  // Declared before the task, so it is destroyed after it.
  base::ShutdownSignal shutdown;
  base::TaskHandle task;
  lxmf::LinkDeliveryManager delivery;
  // Empty until the constructor body makes the channel and moves the receiver in.
  std::optional<base::Receiver<DestinationEvent>> inbound;
  lxmf::DeliveryDispatch dispatch;
  lxmf::LinkDeliveryOutcomes outcomes;
  // The initializer reads net and commands, so both must stay declared above it.
  lxmf::LinkDeliveryManager b_delivery = [this] {
    lxmf::LinkDeliveryManager m;
    m.clock = net.clock().get();
    m.backchannel.sender = commands.first;
    return m;
  }();
  lxmf::LinkDeliveryOutcomes b_outcomes;
};

TEST_F(LxmfLinkDeliveryTest, ShortMessageGoesAsOnePacketAndItsProofDeliversIt) {
  const lxmf::LxmfMessage message = signed_message("a short note");
  const Hash32 message_hash = *message.hash;
  auto link_id = lxmf::start_link_delivery(delivery, message, dest_b, 1, std::nullopt, false, true);
  ASSERT_TRUE(link_id.has_value());
  const lxmf::LinkDeliverySession& session = delivery.sessions.at(*link_id);
  // Read before the first step, while the session still has the values it was started with.
  EXPECT_EQ(session.establishment_timeout, 6s);
  EXPECT_EQ(session.delivery_timeout, 366s);

  run_until_outcome(20s);
  ASSERT_EQ(outcomes.size(), 1u);
  const auto* delivered = std::get_if<lxmf::LinkDelivered>(&outcomes[0]);
  ASSERT_NE(delivered, nullptr);
  EXPECT_EQ(delivered->link_id, *link_id);
  EXPECT_EQ(delivered->message_hash, message_hash);
  // Comparing the whole list also fixes the count and order, so a repeated or extra progress
  // report fails the test.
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
  // Packed up front as the reference for the bytes B should receive.
  const ByteVec packed = *lxmf::pack_lxmf_message(message);
  auto link_id = lxmf::start_link_delivery(delivery, message, dest_b, 1, std::nullopt, false, true);
  ASSERT_TRUE(link_id.has_value());

  run_until_outcome(120s);
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<lxmf::LinkDelivered>(outcomes[0]));
  const std::vector<double> progress = progress_events();
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.back(), 1.0);
  for (size_t i = 1; i < progress.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(progress[i], progress[i - 1]);
    // Once per whole percent below 0.99; the proof and the delivery both report 1.0.
    if (progress[i] < 0.99) {
      // For example, 0.424 to 0.431 passes because the whole percent goes from 42 to 43, while
      // 0.421 to 0.428 fails because both give 42.
      EXPECT_GT(std::floor(100 * progress[i]), std::floor(100 * progress[i - 1]));
    }
  }
  auto received = take_queued(resources.second);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, packed);
  EXPECT_TRUE(verified_at_b(received[0].data));
}

TEST_F(LxmfLinkDeliveryTest, ReplyGoesBackOverTheIdentifiedLinkAndItsProofDeliversIt) {
  auto [data_tx, data_rx] = base::channel<lxmf::DeliveryLinkData>(16);
  // The dispatch settings are passed in again on each step of A, so setting the channel here is
  // enough for the reply to come out of it.
  dispatch.inbound_link_data = data_tx;
  const Hash16 link_id = open_backchannel();
  const lxmf::LxmfMessage reply = reply_from_b("back over your link");
  auto queued = lxmf::send_via_backchannel(b_delivery, reply, source_a);
  ASSERT_TRUE(queued.has_value()) << queued.error().message();
  EXPECT_EQ(queued->link_id, link_id);

  // At most 20 steps, or 10 s of harness time.
  for (int i = 0; i < 20 && b_outcomes.empty(); ++i) run_both(500ms);
  ASSERT_EQ(b_outcomes.size(), 1u);
  const auto* delivered = std::get_if<lxmf::LinkDelivered>(&b_outcomes[0]);
  ASSERT_NE(delivered, nullptr);
  EXPECT_EQ(delivered->link_id, link_id);
  EXPECT_EQ(delivered->message_hash, reply.hash);
  std::vector<std::pair<double, lxmf::DeliveryStep>> steps;
  // An event without progress becomes -1, which matches no expected step and so cannot slip
  // through.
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
  const runtime::PeerIdentified peer{link_id, identity_a.hash()};
  // The link manager's side played by hand: replies only when told to.
  auto held = base::channel<runtime::LinkCommand>(lxmf::kBackchannelCommandCapacity);
  // B's sends now land in this channel and not at the real link manager, so nothing goes out to A
  // and no true proof can come back.
  b_delivery.backchannel.sender = held.first;
  const auto answer = [&] {
    for (auto& command : take_queued(held.second)) {
      auto& send = std::get<runtime::LinkCommand::Send>(command.command);
      // A made-up packet hash: the send counts as made, but no proof will ever carry this hash.
      Hash32 never_proved;
      never_proved.fill(0x77);
      (void)send.reply->send(runtime::LinkSendOutcome{runtime::LinkSendOutcome::SentAsPacket{never_proved, link_id}});
    }
  };
  // One way for a send to fail: whether the command gets its reply, how long to wait at most after
  // the first second, whether A closes the link, and the exact reason expected.
  struct Case {
    const char* name;
    bool answered;
    base::MonoDuration wait;
    bool close_link;
    std::string reason;
  };
  // The closing case comes last, because it ends the link that the other cases register. The waits
  // are upper limits: "no reply" has 2 steps plus up to 21 more, 11.5 s in all.
  const Case cases[] = {
      {"no reply", false, 10500ms, false, "backchannel send command timeout"},
      {"no proof", true, 361s, false, "backchannel delivery timeout"},
      {"link closed", true, 1s, true, "link closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed send removes the backchannel, so it is registered anew for each case.
    lxmf::register_backchannel(b_delivery, peer.link_id, peer.identity_hash);
    b_outcomes.clear();
    const lxmf::LxmfMessage reply = reply_from_b(c.name);
    ASSERT_TRUE(lxmf::send_via_backchannel(b_delivery, reply, source_a).has_value());
    if (c.answered) answer();
    run_both(1s);
    // Nothing may settle in the first second, which rules out a send that fails at once for some
    // other reason.
    ASSERT_TRUE(b_outcomes.empty());
    if (c.close_link) {
      // A closes its own end; B learns of it through the closed channel that run_b drains.
      lxmf::teardown_delivery_link(delivery.transport_sender, link_id, delivery.sessions.at(link_id).link);
    }
    for (base::MonoDuration t{}; t < c.wait && b_outcomes.empty(); t += 500ms) run_both(500ms);
    ASSERT_EQ(b_outcomes.size(), 1u);
    const auto* failed = std::get_if<lxmf::LinkFailed>(&b_outcomes[0]);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason, c.reason);
    EXPECT_EQ(failed->message_hash, reply.hash);
    // Events pile up across the cases, so only the last one is looked at.
    EXPECT_EQ(b_delivery.events.back().step, lxmf::DeliveryStep::Failed);
    EXPECT_FALSE(lxmf::backchannel_status(b_delivery, source_a).has_value());
  }
}

}  // namespace
}  // namespace lxmf_link_delivery_test
}  // namespace rns::harness
