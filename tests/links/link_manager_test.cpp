// A link manager serving B's destination over the in-process network A - T - B: A opens links
// to it with the test's own link end and the manager runs on the network's executor and timers.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "rns-identity/destination.hpp"
#include "rns-link-service/link_manager/channel.hpp"
#include "rns-link-service/link_manager/driver.hpp"
#include "rns-link-service/link_manager/events.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-link-service/link_manager/packets.hpp"
#include "rns-link-service/link_manager/resources.hpp"
#include "rns-link-service/link_manager/resources_testing.hpp"
#include "rns-link-service/link_manager/stored_proofs.hpp"
#include "rns-link-service/link_manager/tick.hpp"
#include "rns-link/link.hpp"
#include "rns-protocol/channel.hpp"
#include "tests/harness/keeping_owner.hpp"
#include "tests/harness/link_driver.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"

namespace rns::harness {
namespace link_manager_test {
namespace {

using namespace std::chrono_literals;
using rns::link::LinkState;
using link_service::LinkManager;

// One name feeds the registration, the destination hash, the manager and the announce. They must
// agree, because A addresses its link requests to the hash derived from it.
constexpr std::string_view kServiceName = "harness.service";

ByteVec text(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// The test's side of a channel on A's link end: sends envelopes, settles proofs, resends.
class ChannelSide {
 public:
  // Needs a link end whose handshake is done, since the channel is built from the link's id and
  // derived key. It keeps references to the network, node and link end, so all three must outlive
  // it.
  ChannelSide(TestNetwork& net, Node& node, LinkEnd& end)
      : net_(net),
        node_(node),
        end_(end),
        channel_(protocol::new_channel(end.link.link_id, rns::link::link_derived_key(end.link), 0.0)) {}

  // False when the window is full.
  bool send(uint16_t type, base::ByteSpan payload) {
    // A refused send transmits nothing and tracks nothing, so the caller can offer the same
    // payload again once proofs have made room.
    auto sent = protocol::channel_send(channel_, type, payload, net_.timers().now());
    if (!sent) return false;
    transmit(sent->packet_payload, sent->sequence);
    return true;
  }
  // Marks the envelopes whose proofs reached A's link end.
  void settle_proofs() {
    // Each hash is one that transmit() tracked for a sequence, which is how a proof finds its
    // envelope. The list is emptied afterwards, so a test that settles proofs here can't also
    // check end.proven.
    for (const Hash32& hash : end_.proven) protocol::channel_mark_delivered(channel_, hash, std::nullopt);
    end_.proven.clear();
  }
  // Resends what is overdue; true when an envelope ran out of tries.
  bool resend() {
    auto result = protocol::channel_tick(channel_, net_.timers().now());
    // Resends take the same path as first sends, so the packet that goes out is tracked again
    // under its old sequence and its proof can still be matched.
    for (auto& r : result.resend) transmit(*r.packet_payload, r.sequence);
    return result.teardown();
  }
  // Counts by envelope state, so it only falls after settle_proofs() has applied the proofs that
  // arrived.
  size_t undelivered() const {
    return static_cast<size_t>(std::ranges::count_if(
        channel_.tx_ring, [](const auto& e) { return e.state != protocol::EnvelopeState::Delivered; }));
  }

 private:
  void transmit(const ByteVec& payload, uint16_t sequence) {
    const ByteVec raw = link_service::build_link_packet(end_.link.link_id, wire::PacketType::DATA,
                                                   wire::PacketContext::Channel, payload);
    // The hash covers the whole raw packet, not just the payload. It is recorded before the packet
    // leaves, so a proof can't arrive for a hash the channel doesn't know.
    protocol::track_channel_packet(channel_, hash_of(raw), sequence);
    node_.send_packet(raw);
  }

  TestNetwork& net_;
  Node& node_;
  LinkEnd& end_;
  protocol::Channel channel_;
};

// Fixture with a manager built and registered but not yet running. A test first changes the
// manager's callbacks or senders, then either calls start(), which moves the manager into a task,
// or keeps it and drives it with drain_by_hand() and link_manager_tick(). Reports come back
// through the channels held here.
class LinkManagerScenarioTest : public ::testing::Test {
 protected:
  LinkManagerScenarioTest() {
    // The sending half goes to B's node with the registration and the receiving half to the
    // manager, so whatever reaches the destination queues here until the manager reads it.
    auto [tx, rx] = base::channel<transport::DestinationEvent>(256);
    destination_hash = identity::destination_hash(kServiceName, service.hash());
    b.send(transport::cmd::RegisterDestination{std::string(kServiceName), destination_hash, tx});
    manager.emplace(LinkManager::create(b.inbox(), std::move(rx), service, kServiceName, std::nullopt, net.clock()));
    // The report senders are assigned from the fixture's own, and a test can still replace one
    // before the manager starts, for example with a channel of capacity 1 to play a slow owner.
    manager->link_activated_tx = activated_tx;
    manager->peer_identified_tx = identified_tx;
    manager->link_data_tx = data_tx;
    manager->channel_message_tx = messages_tx;
    manager->link_closed_tx = closed_tx;
    // Kept separately because start() moves the manager away. This shared pointer is then the
    // test's only view of the recorded identities.
    identities = manager->link_identities;
    identity::Destination destination = identity::Destination::create(service, std::string(kServiceName));
    // The announce crosses T and two seconds pass before any test body runs, so the route to B's
    // destination is known when A sends its link request.
    auto announce = identity::destination_announce(destination, service, false, std::nullopt, net.now());
    b.send_packet(*announce);
    net.advance(2s);
  }

  // The abort runs in the destructor body, before any member is destroyed, so the task is told to
  // stop while the network, timers and channels still exist.
  ~LinkManagerScenarioTest() override { task.abort(); }

  // Starts the manager as its own task on the network's executor and timers.
  void start() {
    // The manager is moved into the task and the optional is then emptied, so start() works once
    // per test and `manager` must not be dereferenced afterwards.
    auto body = link_service::run_link_manager(std::move(*manager), net.timers());
    task = base::spawn(net.executor(), std::move(body), "link manager");
    manager.reset();
    net.settle();
  }

  // Hands the manager what reached its destination, as its task would.
  void drain_by_hand() {
    // The first settle brings packets still in flight into the manager's queue. The one after the
    // loop carries the manager's answers out to A.
    net.settle();
    while (auto event = manager->inbound_rx.try_recv()) link_service::handle_link_event(*manager, std::move(*event));
    net.settle();
  }

  // A links to the manager's destination: request, proof, RTT.
  void establish() {
    // Needs the manager's task to be running, because pump() alone doesn't handle events for a
    // manager held by hand. The assertion below returns only from this helper, so a failed
    // handshake doesn't stop the calling test.
    a_end = LinkEnd::initiate(net, a, at.interface_on(a), destination_hash, service.ed25519_public(), 2);
    pump(net, {a_end.get()});
    ASSERT_EQ(a_end->link.state, LinkState::Active);
  }

  // Must stay the first member: the nodes and connections below are references obtained from it,
  // and being declared first it is also destroyed last.
  TestNetwork net;
  Node& a = net.add_node("a");
  // A and B share no connection, so T must have transport enabled to carry packets between them.
  Node& t = net.add_node("t", {.transport_enabled = true});
  Node& b = net.add_node("b");
  Connection& at = net.connect(a, t);
  Connection& tb = net.connect(t, b);
  identity::Identity service = identity::identity_generate();
  Hash16 destination_hash{};
  std::optional<LinkManager> manager;
  std::shared_ptr<link_service::LinkIdentities> identities;
  // The pair owns both halves: the manager is given the sender through the reference below, and
  // tests read the receiver as activated.second. The other report channels follow the same
  // pattern.
  std::pair<base::Sender<Hash16>, base::Receiver<Hash16>> activated = base::channel<Hash16>(64);
  base::Sender<Hash16>& activated_tx = activated.first;
  std::pair<base::Sender<link_service::PeerIdentified>, base::Receiver<link_service::PeerIdentified>> identified =
      base::channel<link_service::PeerIdentified>(64);
  base::Sender<link_service::PeerIdentified>& identified_tx = identified.first;
  std::pair<base::Sender<link_service::ReceivedLinkData>, base::Receiver<link_service::ReceivedLinkData>> data =
      base::channel<link_service::ReceivedLinkData>(64);
  base::Sender<link_service::ReceivedLinkData>& data_tx = data.first;
  std::pair<base::Sender<link_service::ReceivedChannelMessage>, base::Receiver<link_service::ReceivedChannelMessage>> messages =
      base::channel<link_service::ReceivedChannelMessage>(64);
  base::Sender<link_service::ReceivedChannelMessage>& messages_tx = messages.first;
  std::pair<base::Sender<Hash16>, base::Receiver<Hash16>> closed = base::channel<Hash16>(64);
  base::Sender<Hash16>& closed_tx = closed.first;
  std::unique_ptr<LinkEnd> a_end;
  base::TaskHandle task;
};

TEST_F(LinkManagerScenarioTest, AcceptsALinkAndReportsItActive) {
  start();
  establish();
  // Comparing with a one-element vector checks the id and also that the link was reported exactly
  // once.
  EXPECT_EQ(take_queued(activated.second), std::vector<Hash16>{a_end->link.link_id});
}

TEST_F(LinkManagerScenarioTest, IdentifiedPeerIsReportedAndRecorded) {
  start();
  establish();
  const identity::Identity peer = identity::identity_generate();
  ASSERT_TRUE(a_end->send_identify(peer));
  pump(net, {a_end.get()});
  auto reported = take_queued(identified.second);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].link_id, a_end->link.link_id);
  EXPECT_EQ(reported[0].identity_hash, peer.hash());
  // The running manager shares this map, so it is read under its mutex.
  std::lock_guard lock(identities->mutex);
  EXPECT_EQ(identities->by_link.at(a_end->link.link_id), peer.hash());
}

TEST_F(LinkManagerScenarioTest, RefusedPeerIsTornDownAndNeverReported) {
  // Set before start(), since the manager is out of reach afterwards. Returning false refuses
  // whichever identity the peer presents.
  manager->identify_filter = [](const Hash16&, const Hash16&) { return false; };
  start();
  establish();
  ASSERT_TRUE(a_end->send_identify(identity::identity_generate()));
  pump(net, {a_end.get()});
  EXPECT_TRUE(take_queued(identified.second).empty());
  EXPECT_EQ(take_queued(closed.second), std::vector<Hash16>{a_end->link.link_id});
  EXPECT_TRUE(a_end->closed_by_peer);
  // The refused identity must leave no record either, not just go unreported.
  std::lock_guard lock(identities->mutex);
  EXPECT_TRUE(identities->by_link.empty());
}

// Ten packets reach the owner and sit in its channel: none is proven. The owner then reports
// the even ones stored and loses the odd ones; the manager's loop wakes for the reports (no
// time passes) and proves exactly the stored ones.
TEST_F(LinkManagerScenarioTest, LinkDataIsProvenOnlyOnceTheOwnerReportsItStored) {
  start();
  establish();
  std::vector<Hash32> hashes;
  for (int i = 0; i < 10; ++i) {
    auto sent = a_end->send_data(text("message " + std::to_string(i)));
    ASSERT_TRUE(sent);
    // A proof names the hash of the raw packet, so the hashes are kept in sending order to compare
    // with a_end->proven later.
    hashes.push_back(hash_of(*sent));
  }
  pump(net, {a_end.get()});
  auto received = take_queued(data.second);
  ASSERT_EQ(received.size(), 10u);
  EXPECT_TRUE(a_end->proven.empty()) << a_end->proven.size() << " of 10 proven while nothing is stored";
  std::vector<Hash32> stored;
  for (size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].data, text("message " + std::to_string(i)));
    EXPECT_EQ(received[i].link_id, a_end->link.link_id);
    if (i % 2 == 1) continue;
    // Firing the proof handle is the owner's report that the message is stored. With i from 0 to
    // 9, messages 0, 2, 4, 6 and 8 are fired, so five hashes are expected.
    received[i].proof.fire();
    stored.push_back(hashes[i]);
  }
  // Destroys the five handles that were never fired, which is how the owner loses those messages.
  // Dropping a handle must not count as a report.
  received.clear();
  pump(net, {a_end.get()});
  EXPECT_EQ(a_end->proven, stored);
}

TEST_F(LinkManagerScenarioTest, LinkDataIsLeftUnprovenWhileTheOwnerIsFull) {
  // With room for one message, "one" fills the channel and "two" finds it full when it arrives.
  auto small = base::channel<link_service::ReceivedLinkData>(1);
  manager->link_data_tx = small.first;
  start();
  establish();
  auto first = a_end->send_data(text("one"));
  pump(net, {a_end.get()});
  auto second = a_end->send_data(text("two"));
  pump(net, {a_end.get()});
  // No fire() is needed here: taking the message with take_kept() leads to its proof, unlike
  // take_queued(), which leaves the handle to the test.
  EXPECT_EQ(take_kept(small.second).size(), 1u);
  pump(net, {a_end.get()});
  // Draining the channel doesn't bring "two" back. It was not accepted on arrival, so only the
  // first packet is ever proven.
  EXPECT_EQ(a_end->proven, std::vector<Hash32>{hash_of(*first)});
}

TEST_F(LinkManagerScenarioTest, ChannelDataWaitsUnprovenForRoomAndArrivesOnResend) {
  auto small = base::channel<link_service::ReceivedChannelMessage>(1);
  manager->channel_message_tx = small.first;
  start();
  establish();
  ChannelSide side(net, a, *a_end);
  ASSERT_TRUE(side.send(7, text("first")));
  ASSERT_TRUE(side.send(7, text("second")));
  pump(net, {a_end.get()});
  // The first message is already proven while it still sits in the owner's queue. Channel messages
  // are proven on entering the queue, whereas link data waits for the owner's report.
  side.settle_proofs();
  EXPECT_EQ(side.undelivered(), 1u);  // the second waits for the owner

  auto queued = take_queued(small.second);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].data, text("first"));
  // Allows up to 20 steps of 250 ms, 5 s in all, for the resend to fall due. The slot was freed
  // just above, so the resent envelope now fits.
  for (int i = 0; i < 20 && side.undelivered() > 0; ++i) {
    net.advance(250ms);
    // A true result would mean the envelope ran out of tries, and the message could then no longer
    // arrive.
    ASSERT_FALSE(side.resend());
    pump(net, {a_end.get()});
    side.settle_proofs();
  }
  EXPECT_EQ(side.undelivered(), 0u);
  queued = take_queued(small.second);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].data, text("second"));
  EXPECT_EQ(queued[0].message_type, 7);
}

TEST_F(LinkManagerScenarioTest, ChannelMessagesCrossALossyConnectionInOrder) {
  start();
  establish();
  // Switched on only after establish(), so the handshake itself crosses an undisturbed connection.
  tb.set_disorder(0x5eed, 0.1, 0.2);
  ChannelSide side(net, a, *a_end);
  constexpr int kMessages = 40;
  int next = 0;
  std::vector<ByteVec> received;
  // Each round fills the window, collects proofs and messages, then lets 100 ms pass so overdue
  // envelopes are resent. `next` moves only when a send is accepted, so a message refused by a
  // full window is offered again next round. 400 rounds bound the run at 40 s.
  for (int round = 0; round < 400 && received.size() < kMessages; ++round) {
    while (next < kMessages && side.send(1, text("message " + std::to_string(next)))) ++next;
    pump(net, {a_end.get()});
    side.settle_proofs();
    for (auto& m : take_queued(messages.second)) received.push_back(std::move(m.data));
    net.advance(100ms);
    ASSERT_FALSE(side.resend());
  }
  // The exact count matters as well as the order, since a duplicate would push it past 40 or shift
  // the texts compared below.
  ASSERT_EQ(received.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(received[i], text("message " + std::to_string(i)));
}

TEST_F(LinkManagerScenarioTest, SilentLinkGoesStaleAndIsRemovedOnTheTickSchedule) {
  start();
  establish();
  // With the harness's near-zero RTT a link is stale after 10 s of silence and torn down 5 s later.
  net.advance(9s);
  EXPECT_TRUE(take_queued(closed.second).empty());
  // The total is now 17 s, past the 10 + 5 = 15 s limit with 2 s to spare for the tick to notice.
  // The earlier check at 9 s lies before the link can even be stale.
  net.advance(8s);
  EXPECT_EQ(take_queued(closed.second), std::vector<Hash16>{a_end->link.link_id});
  // A's link end was not pumped while time passed, so it must read its waiting packets before
  // closed_by_peer can be checked.
  a_end->poll();
  EXPECT_TRUE(a_end->closed_by_peer);
}

TEST_F(LinkManagerScenarioTest, ReplayedRequestWithOtherSignallingLeavesTheLinkAlone) {
  start();
  establish();
  ByteVec request = a_end->link.handshake_payload;  // the 67-byte request data
  ASSERT_EQ(request.size(), rns::link::kLinkRequestWithSignalling);
  // Only the signalling at the end of the request is overwritten; everything before
  // kLinkRequestSize stays as A first sent it. The manager must therefore see a repeat of the
  // known link, not a new one.
  const auto other = rns::link::pack_signalling(rns::link::kModeAes256, 400);
  std::copy(other.begin(), other.end(), request.begin() + rns::link::kLinkRequestSize);
  wire::PacketHeader header;
  header.packet_type = wire::PacketType::LINKREQUEST;
  header.dest_hash = destination_hash;
  ByteVec raw = wire::pack_packet_header(header);
  base::append(raw, request);
  a.send_packet(raw);
  pump(net, {a_end.get()});
  EXPECT_TRUE(take_queued(closed.second).empty());
  // The absence of a close report isn't enough: a proven round trip shows that both ends still
  // hold matching link state after the replay.
  auto sent = a_end->send_data(text("still here"));
  pump(net, {a_end.get()});
  EXPECT_EQ(take_kept(data.second).size(), 1u);
  pump(net, {a_end.get()});
  EXPECT_EQ(a_end->proven, std::vector<Hash32>{hash_of(*sent)});
}

// Sending on a channel is an owner's operation the task does not offer yet: this manager is
// driven by hand, event by event and tick by tick, as its task would drive it.
TEST_F(LinkManagerScenarioTest, ChannelOutOfRetriesRemovesItsLink) {
  // The handshake by hand takes two rounds: the first drain answers the request with a proof,
  // poll() lets A take it and send its RTT, and the second drain makes the manager's side active.
  a_end = LinkEnd::initiate(net, a, at.interface_on(a), destination_hash, service.ed25519_public(), 2);
  drain_by_hand();
  a_end->poll();
  drain_by_hand();
  const Hash16 link_id = a_end->link.link_id;
  // This reference is used only until the loop below, because a tick may erase the entry. From
  // there on the link is looked up by id.
  link_service::LinkEntry& entry = manager->links.at(link_id);
  ASSERT_EQ(entry.link.state, LinkState::Active);
  protocol::Channel* channel = link_service::ensure_link_channel(entry);
  auto sent = protocol::channel_send(*channel, 3, text("never proven"), net.timers().now());
  ASSERT_TRUE(sent);
  const base::Bytes raw = link_service::send_link_packet(*manager, entry, wire::PacketType::DATA,
                                                    wire::PacketContext::Channel, sent->packet_payload);
  // The raw packet is known only once send_link_packet() returns, so tracking follows sending
  // here. Nothing settles in between, so no proof can overtake it.
  protocol::track_channel_packet(*channel, hash_of(raw.span()), sent->sequence);

  // The retries are counted from log lines, so the manager's target must let debug lines through
  // while the capture is in place.
  base::log::set_level(link_service::kLinkManagerTarget, base::log::Level::debug);
  base::log::Capture logs;
  // A's end is not polled inside the loop, so it sends nothing back and every try goes unproven.
  // Eight one-second ticks bound the wait for removal.
  for (int second = 0; second < 8 && manager->links.contains(link_id); ++second) {
    net.advance(1s);
    link_service::link_manager_tick(*manager);
    drain_by_hand();
  }
  EXPECT_FALSE(manager->links.contains(link_id));
  // One send and four resends make five tries. When the fifth goes unproven the channel gives up,
  // which logs the other line once and closes the link.
  EXPECT_EQ(logs.count("channel packet retransmitted"), 4u);
  EXPECT_EQ(logs.count("channel packet exceeded max retries"), 1u);
  EXPECT_EQ(take_queued(closed.second), std::vector<Hash16>{link_id});
  base::log::load_env_levels();
  a_end->poll();
  const size_t copies = static_cast<size_t>(std::ranges::count_if(a_end->received, [](const base::Bytes& raw) {
    return header_of(raw).context == wire::PacketContext::Channel;
  }));
  EXPECT_EQ(copies, 5u);  // the first send and four resends
}

TEST_F(LinkManagerScenarioTest, AnnounceRequestIsAnsweredOnTheAskingInterface) {
  start();
  // The request data is the wanted destination hash followed by a 16-byte tag. What B had sent
  // earlier is discarded below, so the constructor's announce isn't counted as an answer.
  ByteVec request(destination_hash.begin(), destination_hash.end());
  const ByteVec tag(16, 0x7A);
  base::append(request, tag);
  (void)tb.from(b).take_sent();
  // Handed straight to B's interface towards T, which makes that the asking interface, so the
  // answer is looked for among B's frames on the same connection.
  b.receive(tb.interface_on(b), data_packet(identity::destination_hash("rnstransport.path.request", std::nullopt),
                                            request, wire::DestinationType::PLAIN));
  net.settle();
  size_t answers = 0;
  for (const auto& frame : tb.from(b).take_sent()) {
    const wire::PacketHeader header = header_of(frame);
    if (header.packet_type != wire::PacketType::ANNOUNCE || header.dest_hash != destination_hash) continue;
    // The context tells an answer to a request from an ordinary announce of the same destination.
    EXPECT_EQ(header.context, wire::PacketContext::PathResponse);
    ++answers;
  }
  EXPECT_EQ(answers, 1u);
}

// ---- Requests and resources ----

class LinkManagerTransferTest : public LinkManagerScenarioTest {
 protected:
  // Runs after the base constructor, so the manager already exists, and before the test body, so a
  // test can still swap a sender for a smaller channel.
  LinkManagerTransferTest() {
    manager->resource_tx = resources.first;
    manager->resource_detail_tx = details.first;
    manager->resource_sent_tx = sent.first;
    manager->resource_failed_tx = failed.first;
  }

  // Lets A's resource peer answer what reached A's link end until nothing new comes.
  void carry(link_service::testing::ResourcePeer& peer, bool answer = true) {
    // Stops at the first round that brings A nothing new; the large bound only keeps an endless
    // exchange from hanging the test.
    for (int round = 0; round < 100000; ++round) {
      if (driven) net.settle();
      pump(net, {a_end.get()});
      if (seen == a_end->received.size()) return;
      for (; seen < a_end->received.size(); ++seen) {
        // An unanswered packet still counts as seen, so a later call with answer set doesn't
        // replay it to the peer.
        if (!answer) continue;
        for (auto& reply : peer.handle(a_end->received[seen].span(), net.clock()->now_mono())) a.send_packet(reply);
      }
    }
  }

  std::pair<base::Sender<link_service::ReceivedResource>, base::Receiver<link_service::ReceivedResource>> resources =
      base::channel<link_service::ReceivedResource>(64);
  std::pair<base::Sender<link_service::ReceivedResourceDetail>, base::Receiver<link_service::ReceivedResourceDetail>> details =
      base::channel<link_service::ReceivedResourceDetail>(64);
  std::pair<base::Sender<link_service::ResourceSent>, base::Receiver<link_service::ResourceSent>> sent =
      base::channel<link_service::ResourceSent>(64);
  std::pair<base::Sender<link_service::ResourceFailed>, base::Receiver<link_service::ResourceFailed>> failed =
      base::channel<link_service::ResourceFailed>(64);
  // Index of the first packet in a_end->received not yet shown to a peer. It persists between
  // calls, so each packet is handled once.
  size_t seen = 0;
  // Set by start_driver(), and makes carry() settle the network before each pump.
  bool driven = false;
};

// Repeatable bytes in which misplaced blocks show up. i * 31 alone repeats every 256 bytes, and i
// / 251 breaks that: with seed 3, byte 0 is 3 but byte 256 is 3 + 1 = 4.
ByteVec patterned(size_t n, uint8_t seed) {
  ByteVec out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed + i / 251);
  return out;
}

TEST_F(LinkManagerTransferTest, RequestAnsweredWithAResponseAndAnExtraResource) {
  const ByteVec extra = patterned(20000, 3);
  // The reply has two parts that travel apart: the text answers the request and is matched by its
  // id, while `extra` reaches the resource peer as a transfer of its own.
  manager->request_responder = [&extra](const Hash16&, const Hash16&, base::ByteSpan) {
    return link_service::RequestReply{link_service::RequestReply::WithResource{text("see resource"), extra, text("meta"), true}};
  };
  start();
  establish();
  link_service::testing::ResourcePeer peer(a_end->link);
  auto id = a_end->send_request("/fetch", patterned(300, 1));
  ASSERT_TRUE(id.has_value());
  carry(peer);
  ASSERT_EQ(a_end->responses.size(), 1u);
  EXPECT_EQ(a_end->responses[0].request_id, *id);
  EXPECT_TRUE(a_end->responses[0].matched);
  ASSERT_EQ(peer.received.size(), 1u);
  EXPECT_EQ(peer.received[0], extra);
  EXPECT_EQ(peer.received_metadata[0], text("meta"));
  // Only the extra resource is reported as sent; the response itself adds no report.
  auto reports = take_queued(sent.second);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].link_id, a_end->link.link_id);
}

TEST_F(LinkManagerTransferTest, ResourceOfSeveralSegmentsIsRejoinedAndReportedOnce) {
  start();
  establish();
  // 1,048,576 + 70,000 = 1,118,576 bytes, too much for one segment, so the peer sends two and
  // expects two proofs.
  const ByteVec data = patterned(1'048'576 + 70'000, 9);
  link_service::testing::ResourcePeer peer(a_end->link);
  a.send_packet(peer.send(data, text("about"), net.clock()->now_mono()));
  carry(peer);
  EXPECT_EQ(peer.proofs_accepted, 1u) << "the last segment's proof waits for the owner";
  // The same resource is reported on both channels. Reading the detail does not release the last
  // proof; taking the plain report with take_kept() does, and the next carry() brings it to the
  // peer.
  auto detail = take_queued(details.second);
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail[0].data, data);
  EXPECT_EQ(detail[0].metadata, text("about"));
  auto plain = take_kept(resources.second);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].data, data);
  carry(peer);
  EXPECT_EQ(peer.proofs_accepted, 2u);
}

TEST_F(LinkManagerTransferTest, TransferToASilentPeerIsCancelledAndReported) {
  manager->request_responder = [](const Hash16&, const Hash16&, base::ByteSpan) {
    return link_service::RequestReply{link_service::RequestReply::WithResource{text("ok"), patterned(5000, 4), {}, false}};
  };
  start();
  establish();
  link_service::testing::ResourcePeer peer(a_end->link);
  ASSERT_TRUE(a_end->send_request("/fetch", text("x")).has_value());
  carry(peer, false);
  std::vector<link_service::ResourceFailed> reports;
  // Each second A's link end is ticked and pumped as usual while its resource peer stays silent,
  // so the link stays up and only the transfer fails.
  for (int second = 0; second < 30 && reports.empty(); ++second) {
    net.advance(1s);
    a_end->tick();
    carry(peer, false);
    reports = take_queued(failed.second);
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].link_id, a_end->link.link_id);
  EXPECT_EQ(reports[0].reason, "advertisement not answered");
  EXPECT_TRUE(take_queued(sent.second).empty());
}

TEST_F(LinkManagerTransferTest, FinishedResourceWaitsUnprovenForTheOwnerThenArrives) {
  auto small = base::channel<link_service::ReceivedResource>(1);
  manager->resource_tx = small.first;
  // An empty placeholder fills the only slot, so the finished resource finds no room at the owner.
  ASSERT_TRUE(small.first.try_send(link_service::ReceivedResource{}).has_value());
  start();
  establish();
  const ByteVec data = patterned(8000, 5);
  link_service::testing::ResourcePeer peer(a_end->link);
  a.send_packet(peer.send(data, std::nullopt, net.clock()->now_mono()));
  carry(peer);
  net.advance(1s);
  carry(peer);
  EXPECT_EQ(peer.proofs_accepted, 0u);
  EXPECT_EQ(take_queued(small.second).size(), 1u);  // the owner drains its channel
  // Freeing the slot is not enough by itself; time must pass so the manager tries the handover
  // again.
  net.advance(1s);
  carry(peer);
  EXPECT_EQ(peer.proofs_accepted, 0u) << "handed over, not stored yet";
  auto delivered = take_kept(small.second);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].data, data);
  carry(peer);
  EXPECT_EQ(peer.proofs_accepted, 1u);
}

// A peer sends small resources one after another to an owner that takes none: the link holds
// at most its bound of finished transfers and refuses the rest unanswered, so the sender can
// try again; once the owner catches up, every transfer it took is proven and the retries fit.
TEST_F(LinkManagerTransferTest, FinishedTransfersForASlowOwnerAreBoundedPerLink) {
  auto slow = base::channel<link_service::ReceivedResource>(1);
  manager->resource_tx = slow.first;
  ASSERT_TRUE(slow.first.try_send(link_service::ReceivedResource{}).has_value());
  a_end = LinkEnd::initiate(net, a, at.interface_on(a), destination_hash, service.ed25519_public(), 2);
  drain_by_hand();
  a_end->poll();
  drain_by_hand();
  const Hash16 link_id = a_end->link.link_id;
  // The link's entry as the manager holds it now.
  auto entry = [&]() -> const link_service::LinkEntry& { return manager->links.at(link_id); };
  ASSERT_EQ(entry().link.state, LinkState::Active);
  std::vector<std::unique_ptr<link_service::testing::ResourcePeer>> peers;
  // Sends `first` and carries packets between A's senders and the hand-driven manager until
  // neither sends more; each sender takes what is its own.
  auto carry_by_hand = [&](const ByteVec& first) {
    a.send_packet(first);
    for (int round = 0; round < 1000; ++round) {
      drain_by_hand();
      // With no task running, proofs the owner has released must be sent explicitly. The drain
      // before it handles new packets, and the one after carries the proofs to A.
      link_service::send_stored_proofs(*manager);
      drain_by_hand();
      a_end->poll();
      if (seen == a_end->received.size()) return;
      for (; seen < a_end->received.size(); ++seen) {
        for (auto& peer : peers) {
          for (auto& reply : peer->handle(a_end->received[seen].span(), net.clock()->now_mono())) a.send_packet(reply);
        }
      }
    }
  };

  // Three times the bound: the first third fills the link's finished transfers and the other two
  // thirds are refused, since the owner's only slot holds a placeholder.
  constexpr size_t kSent = 3 * link_service::kMaxFinishedResourcesPerLink;
  for (size_t i = 0; i < kSent; ++i) {
    peers.push_back(std::make_unique<link_service::testing::ResourcePeer>(a_end->link));
    carry_by_hand(peers.back()->send(patterned(600, static_cast<uint8_t>(i)), std::nullopt, net.clock()->now_mono()));
    ASSERT_LE(entry().finished_resources.size(), link_service::kMaxFinishedResourcesPerLink) << i;
    // A refused transfer must not linger as a half-received one, or the link would hold more than
    // the bound suggests.
    ASSERT_TRUE(entry().inbound_resources.empty()) << i;
  }
  EXPECT_EQ(entry().finished_resources.size(), link_service::kMaxFinishedResourcesPerLink);

  size_t proven = 0;
  for (int second = 0; second < 120 && proven < kSent; ++second) {
    (void)take_kept(slow.second);  // the owner catches up a little each second
    net.advance(1s);
    a_end->tick();
    link_service::link_manager_tick(*manager);
    ASSERT_TRUE(manager->links.contains(link_id));
    // Recounted from zero each second because proofs_accepted is a running total per peer. Only
    // peers still without a proof advertise again, so a proven transfer isn't sent twice.
    proven = 0;
    for (size_t i = 0; i < kSent; ++i) {
      if (peers[i]->proofs_accepted == 0) carry_by_hand(peers[i]->advertise_again());  // the sender's retry
      proven += peers[i]->proofs_accepted;
      ASSERT_LE(entry().finished_resources.size(), link_service::kMaxFinishedResourcesPerLink);
    }
  }
  EXPECT_EQ(proven, kSent);
  EXPECT_TRUE(entry().finished_resources.empty());
  EXPECT_TRUE(entry().inbound_resources.empty());
}

TEST_F(LinkManagerTransferTest, DeferredAnswerGoesOutAsSoonAsItIsGiven) {
  // Empty until the responder runs, so it also shows that the request has reached the manager.
  std::optional<base::OneshotSender<link_service::RequestReply>> answer;
  manager->deferred_responder = [&answer](const Hash16&, const Hash16&, base::ByteSpan) {
    auto [tx, rx] = base::oneshot<link_service::RequestReply>();
    answer.emplace(std::move(tx));
    // A structured binding isn't moved implicitly on return, so the receiver is moved by hand.
    return std::move(rx);
  };
  start();
  establish();
  auto id = a_end->send_request("/slow", text("q"));
  pump(net, {a_end.get()});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(a_end->responses.empty());
  // No time passes: the manager's loop wakes for the answer, not for its tick.
  ASSERT_TRUE(answer->send(link_service::RequestReply{link_service::RequestReply::Packet{text("later")}}).has_value());
  pump(net, {a_end.get()});
  ASSERT_EQ(a_end->responses.size(), 1u);
  EXPECT_EQ(a_end->responses[0].request_id, *id);
  EXPECT_EQ(a_end->responses[0].data, text("later"));
}

class DeliveryDriverTest : public LinkManagerTransferTest {
 protected:
  // Runs before the base destructor, so the driver gets its shutdown signal before its task is
  // aborted.
  ~DeliveryDriverTest() override { shutdown.trigger(); }

  void start_driver() {
    // Takes both the manager and the command receiver, so this too works once per test. The
    // sending half stays here for send(), and the shutdown signal for the destructor.
    auto body = link_service::drive_delivery_link_manager(std::move(*manager), std::move(commands.second), shutdown,
                                                     net.timers());
    task = base::spawn(net.executor(), std::move(body), "delivery link manager");
    manager.reset();
    driven = true;
    net.settle();
  }

  link_service::LinkSendOutcome send(ByteVec data) {
    auto [tx, rx] = base::oneshot<link_service::LinkSendOutcome>();
    link_service::LinkCommand command{
        link_service::LinkCommand::Send{false, a_end->link.link_id, std::move(data), std::move(tx)}};
    EXPECT_TRUE(commands.first.try_send(std::move(command)).has_value());
    net.settle();
    // No time is advanced, so the driver must answer within the settle above; value() throws if it
    // hasn't.
    return rx.try_recv().value();
  }

  std::pair<base::Sender<link_service::LinkCommand>, base::Receiver<link_service::LinkCommand>> commands =
      base::channel<link_service::LinkCommand>(link_service::kLinkCommandCapacity);
  base::ShutdownSignal shutdown;
};

TEST_F(DeliveryDriverTest, SendGoesAsPacketUpToTheMduThenAsResourceSplitWhenLarge) {
  start_driver();
  a_end = LinkEnd::initiate(net, a, at.interface_on(a), destination_hash, service.ed25519_public(), 2);
  // Up to ten steps of 10 ms give the driver time to finish the handshake, in place of
  // establish(), which expects one pump to do.
  for (int i = 0; i < 10 && a_end->link.state != LinkState::Active; ++i) {
    net.advance(10ms);
    pump(net, {a_end.get()});
  }
  net.settle();  // the RTT packet reaches the driver
  ASSERT_EQ(a_end->link.state, LinkState::Active);
  link_service::testing::ResourcePeer peer(a_end->link);
  struct Case {
    size_t size;
    bool as_packet;
    size_t segments;
  };
  // 431 and 432 bytes sit on either side of the packet limit. The last case is 3,145,728 bytes and
  // is expected in four segments, not three, so a segment can't be assumed to carry a full
  // 1,048,576 bytes of data.
  for (const Case& c : {Case{431, true, 0}, Case{432, false, 1}, Case{3 * 1'048'576, false, 4}}) {
    SCOPED_TRACE(c.size);
    const ByteVec data = patterned(c.size, static_cast<uint8_t>(c.size));
    peer.received.clear();
    a_end->data.clear();
    // The peer's count runs on across the cases, so each case compares the difference with its own
    // segment count.
    const size_t advertised = peer.advertisements_seen;
    link_service::LinkSendOutcome outcome = send(data);
    carry(peer);
    if (c.as_packet) {
      ASSERT_TRUE(std::holds_alternative<link_service::LinkSendOutcome::SentAsPacket>(outcome.value));
      EXPECT_EQ(a_end->data, std::vector<ByteVec>{data});
      continue;
    }
    auto* started = std::get_if<link_service::LinkSendOutcome::SentAsResource>(&outcome.value);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(peer.advertisements_seen - advertised, c.segments);
    ByteVec joined;
    // The peer keeps each segment as a separate entry, so they are joined in order of arrival
    // before comparing with what was sent.
    for (const auto& part : peer.received) base::append(joined, part);
    EXPECT_EQ(joined, data);
    auto reports = take_queued(sent.second);
    ASSERT_EQ(reports.size(), 1u);
    // Even with four segments there is one report, and it carries the hash the caller was given at
    // the start, which is how the caller matches the two.
    EXPECT_EQ(reports[0].resource_hash, started->resource_hash);
  }
}

}  // namespace
}  // namespace link_manager_test
}  // namespace rns::harness
