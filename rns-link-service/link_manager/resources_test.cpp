/*
 * Drives resource transfers through a real manager rig by feeding it packets and looking at three
 * things: the packets it sends back, the state of its link entry and the reports on the owner's
 * channels. A fixture wires four channels to the manager and holds a peer that shares the
 * established link's keys; helper loops shuttle packets between the two until one side falls
 * silent. Time moves only when a test advances the rig's clock, and the watchdogs run only when a
 * test calls the tick. An inbound proof takes two steps: the owner fires the ticket that came with
 * the data, then `send_stored_proofs` puts the proof on the wire. The tests cover splitting,
 * proofs, refusals, the memory and slot caps, expiry, cancellation and damaged input.
 */
#include "rns-link-service/link_manager/resources.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/child_cost_testing.hpp"
#include "base/mutation_testing.hpp"
#include "rns-link-service/link_client/testing.hpp"
#include "rns-link-service/link_manager/events.hpp"
#include "rns-link-service/link_manager/resources_testing.hpp"
#include "rns-link-service/link_manager/stored_proofs.hpp"
#include "rns-link-service/link_manager/testing.hpp"
#include "rns-link-service/link_manager/tick.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-protocol/resource.hpp"
#include "rns-protocol/resource_window.hpp"

namespace rns::link_service::link_manager_resources_test {
namespace {

using namespace std::chrono_literals;
using lm_testing::ManagerRig;
using testing::ResourcePeer;
using wire::PacketContext;
using wire::PacketType;

// The fixed seed gives the same bytes on each run, so sizes and hashes are repeatable. Different
// seeds keep transfers distinct: the manager knows a transfer by its hash, so equal content could
// be taken for a repeat. The output also hardly compresses, which the tests on sizes as sent
// depend on.
ByteVec random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  ByteVec out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Takes it for granted that the header parses: it unwraps the result without a check, so hand it
// whole packets only. The header is readable without the link's key, which is why encrypted
// packets can be told apart here.
PacketContext context_of(const base::Bytes& raw) {
  return wire::parse_packet_header(raw.span()).value().header.context;
}

class LinkManagerResourcesTest : public ::testing::Test {
 protected:
  // The members below are already built when this body runs, so the handshake of `link` has left
  // packets in the rig. Draining them first keeps them out of the packet lists the tests compare.
  // The manager gets the sending end of each channel, and the tests read from the `second` of each
  // pair.
  LinkManagerResourcesTest() {
    rig.sent();
    rig.manager.resource_tx = resources.first;
    rig.manager.resource_detail_tx = details.first;
    rig.manager.resource_sent_tx = sent.first;
    rig.manager.resource_failed_tx = failed.first;
  }

  // Looks the entry up anew on each call, so it needs at least one link, and it means the
  // fixture's own link only while the manager has no other. A test that adds links has to keep to
  // values over the whole manager, since `begin()` may then be another link.
  LinkEntry& entry() { return rig.manager.links.begin()->second; }

  // Carries packets both ways until the manager sends nothing more; gives what it sent.
  std::vector<PacketContext> exchange(std::vector<ByteVec> to_manager = {}) {
    // Called with no packets, the first round delivers nothing and just carries what the manager
    // has already queued, such as a started transfer or a proof released by `send_stored_proofs`.
    return exchange_with(peer, std::move(to_manager));
  }
  // Works in lockstep: deliver all waiting packets, collect what the manager sent, let the far end
  // answer, repeat. It ends on the first round in which the manager sends nothing. The clock
  // stands still throughout, so no timeout can fire in here, and the round limit only stops a
  // conversation that would never end.
  std::vector<PacketContext> exchange_with(ResourcePeer& far, std::vector<ByteVec> to_manager) {
    std::vector<PacketContext> seen;
    for (int round = 0; round < 100000; ++round) {
      for (auto& raw : to_manager) rig.receive(raw);
      to_manager.clear();
      auto packets = rig.sent_packets();
      if (packets.empty()) break;
      for (auto& raw : packets) {
        seen.push_back(context_of(raw));
        for (auto& answer : far.handle(raw.span(), rig.clock->now_mono())) to_manager.push_back(std::move(answer));
      }
    }
    return seen;
  }

  // Like exchange_with, but the peer's advertisements past its first `advertisements` never
  // leave it: it goes silent there. Gives the bytes the manager received.
  uint64_t exchange_abandoning(ResourcePeer& far, ByteVec first, size_t advertisements,
                               std::vector<PacketContext>& seen) {
    // Counts the bytes handed to the manager, including headers and encryption, so tests can hold
    // memory use against real traffic. The peer's withheld advertisements are not counted because
    // they never arrive.
    uint64_t received = 0;
    // Starts at one because `first` is itself an advertisement.
    size_t advertised = 1;
    std::vector<ByteVec> to_manager = {std::move(first)};
    while (!to_manager.empty()) {
      for (auto& raw : to_manager) {
        received += raw.size();
        rig.receive(raw);
      }
      to_manager.clear();
      for (auto& raw : rig.sent_packets()) {
        seen.push_back(context_of(raw));
        for (auto& answer : far.handle(raw.span(), rig.clock->now_mono())) {
          const bool advertisement = context_of(base::Bytes(answer)) == PacketContext::ResourceAdv;
          // The counter moves only for advertisements, as the left side short-circuits for other
          // packets. With a limit of 1, the answer that offers segment 2 raises the count to 2 and
          // is dropped; with 63, the offers of segments 2 to 63 pass and that of segment 64 is
          // dropped.
          if (!advertisement || ++advertised <= advertisements) to_manager.push_back(std::move(answer));
        }
      }
    }
    return received;
  }

  // An owner whose channel has no room left: finished transfers wait for it.
  std::pair<base::Sender<ReceivedResource>, base::Receiver<ReceivedResource>> full_owner() {
    // One slot, filled at once with an empty resource, makes the next hand-over find no room. The
    // caller must keep the returned pair alive: if the receiver were destroyed, the owner would
    // count as gone rather than full, and finished transfers would be refused instead of waiting.
    // Receiving the filler is how a test makes room.
    auto small = base::channel<ReceivedResource>(1);
    rig.manager.resource_tx = small.first;
    EXPECT_TRUE(small.first.try_send(ReceivedResource{}).has_value());
    return small;
  }

  // Declaration order matters: `link` is established through `rig`, and `peer` is built from
  // `link`, so each needs the one before it to be constructed already.
  ManagerRig rig;
  link::Link link = lm_testing::establish_link(rig);
  ResourcePeer peer{link};
  // Room for 64 reports is more than these tests leave unread, so a hand-over fails for lack of
  // room only where a test swaps in the small channel of `full_owner`.
  std::pair<base::Sender<ReceivedResource>, base::Receiver<ReceivedResource>> resources =
      base::channel<ReceivedResource>(64);
  std::pair<base::Sender<ReceivedResourceDetail>, base::Receiver<ReceivedResourceDetail>> details =
      base::channel<ReceivedResourceDetail>(64);
  std::pair<base::Sender<ResourceSent>, base::Receiver<ResourceSent>> sent = base::channel<ResourceSent>(64);
  std::pair<base::Sender<ResourceFailed>, base::Receiver<ResourceFailed>> failed = base::channel<ResourceFailed>(64);
};

// The limit applies to data, metadata and the metadata's prefix together. With 10 bytes of
// metadata the step lies between 1,048,562 and 1,048,563 bytes of data, so the prefix takes 3
// bytes: 1,048,562 + 10 + 3 = 1,048,575 stays whole, and one byte more reaches 1,048,576 and is
// split.
TEST_F(LinkManagerResourcesTest, DataIsSplitFromOneMebibyteMetadataIncluded) {
  struct Case {
    size_t data;
    std::optional<ByteVec> metadata;
    uint64_t segments;
  };
  const std::vector<Case> cases = {{1'048'575, std::nullopt, 1},
                                   {1'048'576, std::nullopt, 2},
                                   {1'048'562, ByteVec(10, 'm'), 1},
                                   {1'048'563, ByteVec(10, 'm'), 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // Both maps must be emptied between cases. The transfer of the previous case was never
    // answered and would still be there, so `begin()` could pick the wrong one and the size checks
    // would fail.
    entry().outbound_resources.clear();
    entry().pending_segments.clear();
    ResourceSendSpec spec{.data = ByteVec(c.data, 'd'), .metadata = c.metadata, .compress = false};
    auto hash = start_link_resource(rig.manager, link.link_id, std::move(spec));
    ASSERT_TRUE(hash.has_value());
    ASSERT_EQ(entry().outbound_resources.size(), 1u);
    EXPECT_EQ(entry().outbound_resources.begin()->second.total_segments, c.segments);
    // A split resource has only its current segment among the outbound transfers; what is still to
    // come sits under a single pending entry, and a whole resource leaves none.
    EXPECT_EQ(entry().pending_segments.size(), c.segments > 1 ? 1u : 0u);
    rig.sent();
  }
}

// A split resource is known to its owner by one hash, the original hash, which is also what the
// start call returns. The proof of the first segment must therefore bring out the second
// advertisement and no report; only the end of the last segment yields the single `ResourceSent`.
TEST_F(LinkManagerResourcesTest, SplitResourceIsSentSegmentAfterSegmentAndReportedOnce) {
  const ByteVec data = random_bytes(1'048'576 + 5000, 1);
  auto hash = start_link_resource(rig.manager, link.link_id, ResourceSendSpec{.data = data});
  ASSERT_TRUE(hash.has_value());
  // Read before the exchange, because the outbound entry is gone once its segment is proven.
  const Hash32 original = *entry().outbound_resources.begin()->second.original_hash;
  EXPECT_EQ(*hash, original);
  exchange();
  EXPECT_EQ(peer.advertisements_seen, 2u);
  ASSERT_EQ(peer.received.size(), 2u);
  ByteVec joined = peer.received[0];
  base::append(joined, peer.received[1]);
  EXPECT_EQ(joined, data);
  auto reported = sent.second.try_recv();
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(reported->resource_hash, original);
  EXPECT_FALSE(sent.second.try_recv().has_value());
  EXPECT_TRUE(entry().outbound_resources.empty());
}

TEST_F(LinkManagerResourcesTest, ResponseResourceWaitsForAnActiveLinkOthersMayNot) {
  ManagerRig fresh;
  const link::Link initiator = lm_testing::request_link(fresh);
  fresh.sent();
  // The refused attempt comes first, so it leaves nothing on the link that could affect the
  // allowed one. The link has been requested but not completed, and `allow_handshake` is the only
  // thing that differs between the two starts.
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    auto started = start_link_resource(fresh.manager, initiator.link_id,
                                       ResourceSendSpec{.data = ByteVec(2000, 1), .allow_handshake = allow});
    EXPECT_EQ(started.has_value(), allow);
  }
}

// Follows one whole transfer: both owner channels get the data, the link's bookkeeping is cleared
// at hand-over, and the proof goes out later. The sender therefore learns of success only after
// the owner has confirmed storage, not when the last part arrives.
TEST_F(LinkManagerResourcesTest, InboundResourceIsReportedWithItsMetadataAndProvenOnceStored) {
  const ByteVec data = random_bytes(5000, 2);
  exchange({peer.send(data, ByteVec{'m', 'e', 't', 'a'}, rig.clock->now_mono())});
  EXPECT_EQ(peer.proofs_accepted, 0u) << "nothing is stored yet";
  auto detail = details.second.try_recv();
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->data, data);
  EXPECT_EQ(detail->metadata, (ByteVec{'m', 'e', 't', 'a'}));
  auto received = resources.second.try_recv();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->data, data);
  EXPECT_TRUE(entry().inbound_resources.empty());
  // The link keeps its own list of inbound hashes beside the manager's map, and the two must be
  // cleared together. A hash left here would make the link go on treating a finished transfer as
  // open.
  EXPECT_TRUE(entry().link.inbound_resource_hashes.empty());
  received->proof.fire();
  // Firing the ticket sends nothing by itself. This call collects the tickets fired so far and
  // queues their proofs, so leaving it out would make the next exchange come back empty.
  send_stored_proofs(rig.manager);
  EXPECT_EQ(exchange(), std::vector<PacketContext>{PacketContext::ResourcePrf});
  EXPECT_EQ(peer.proofs_accepted, 1u);
}

// The sender goes on pushing its last window while the proof is missing: a part of a resource
// already received sends the proof again, once the owner has stored the data and at most once a
// second; parts of other transfers still reach them.
TEST_F(LinkManagerResourcesTest, APartAfterTheProofSendsTheProofAgain) {
  // The exchange is written out here because the test has to catch a part on its way to the
  // manager. `last_part` ends up as the final part delivered, which belongs to a transfer that is
  // complete by then.
  std::vector<ByteVec> to_manager = {peer.send(random_bytes(5000, 3), std::nullopt, rig.clock->now_mono())};
  ByteVec last_part;
  while (!to_manager.empty()) {
    for (auto& raw : to_manager) {
      if (context_of(base::Bytes(raw)) == PacketContext::Resource) last_part = raw;
      rig.receive(raw);
    }
    to_manager.clear();
    for (auto& raw : rig.sent_packets()) {
      for (auto& answer : peer.handle(raw.span(), rig.clock->now_mono())) to_manager.push_back(std::move(answer));
    }
  }
  ASSERT_FALSE(last_part.empty());
  auto received = resources.second.try_recv();
  ASSERT_TRUE(received.has_value());
  rig.receive(last_part);
  EXPECT_TRUE(rig.sent_packets().empty()) << "not proven before the owner stored it";
  received->proof.fire();
  send_stored_proofs(rig.manager);
  ASSERT_EQ(exchange(), std::vector<PacketContext>{PacketContext::ResourcePrf});
  const size_t proven = peer.proofs_accepted;

  // The clock has not moved since the first proof went out, yet this repeat is answered. The
  // one-second pause is thus measured from the last repeat, not from the first proof: the next
  // part at the same instant gets nothing, and one exactly a second later is answered again.
  rig.receive(last_part);
  EXPECT_EQ(exchange(), std::vector<PacketContext>{PacketContext::ResourcePrf}) << "the proof was lost";
  rig.receive(last_part);
  EXPECT_TRUE(rig.sent_packets().empty()) << "within the second";
  rig.clock->advance(1s);
  rig.receive(last_part);
  EXPECT_EQ(rig.sent_packets().size(), 1u);
  EXPECT_EQ(peer.proofs_accepted, proven);  // the peer's transfer was done: repeats change nothing

  // Guards against the opposite mistake: while the manager remembers a proven resource, parts of a
  // new transfer must not be taken for late parts of the old one.
  const ByteVec next = random_bytes(5000, 4);
  exchange({peer.send(next, std::nullopt, rig.clock->now_mono())});
  auto second = resources.second.try_recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->data, next);
}

// The sender advertises again while the proof is on its way (a slow link): the advertisement is
// answered with the proof once the owner stored the data, and leaves no transfer behind that
// would wait for parts and fill the link's slots. Before, each made an entry that lived until
// "no parts received" and 16 of them refused every resource on the link.
TEST_F(LinkManagerResourcesTest, AnAdvertisementOfAResourceAlreadyReceivedIsAnsweredWithItsProof) {
  const ByteVec advertisement = peer.send(random_bytes(5000, 21), std::nullopt, rig.clock->now_mono());
  exchange({advertisement});
  auto received = resources.second.try_recv();
  ASSERT_TRUE(received.has_value());
  // The repeat arrives after delivery but before the ticket is fired. The manager must neither ask
  // for parts again nor prove data that may still be lost, so silence is the only right answer.
  rig.receive(advertisement);
  EXPECT_TRUE(rig.sent_packets().empty()) << "the owner has not stored it yet";
  EXPECT_TRUE(entry().inbound_resources.empty());
  received->proof.fire();
  send_stored_proofs(rig.manager);
  ASSERT_EQ(exchange(), std::vector<PacketContext>{PacketContext::ResourcePrf});
  // Runs 32 repeats against 16 slots, so even one leftover entry per repeat would fill the link
  // halfway through and the later asserts would fail. The clock advances a second each time
  // because answers closer together are held back.
  for (size_t i = 0; i < 2 * kMaxInboundResourcesPerLink; ++i) {
    rig.clock->advance(1s);
    rig.receive(advertisement);
    auto packets = rig.sent_packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(context_of(packets[0]), PacketContext::ResourcePrf);
  }
  rig.receive(advertisement);
  EXPECT_TRUE(rig.sent_packets().empty()) << "within the second";
  EXPECT_TRUE(entry().inbound_resources.empty());
  EXPECT_TRUE(entry().link.inbound_resource_hashes.empty());
  EXPECT_FALSE(resources.second.try_recv().has_value()) << "delivered once";

  const ByteVec next = random_bytes(4000, 22);
  exchange({peer.send(next, std::nullopt, rig.clock->now_mono())});
  EXPECT_EQ(resources.second.try_recv().value().data, next);
}

// Only transfers that still wait for parts hold a live slot: finished ones the owner has no room
// for yet do not, and the cap still stops a peer past kMaxInboundResourcesPerLink live transfers,
// without an answer (the refusal is this end's, so the sender advertises again later).
TEST_F(LinkManagerResourcesTest, OnlyTransfersThatWaitForPartsCountAgainstTheCap) {
  auto small = full_owner();
  for (size_t i = 0; i < 3; ++i) {
    ResourcePeer sender(link);
    exchange_with(sender, {sender.send(random_bytes(2000, 40 + i), std::nullopt, rig.clock->now_mono())});
  }
  ASSERT_EQ(entry().finished_resources.size(), 3u) << "finished, waiting for the owner";
  ASSERT_TRUE(entry().inbound_resources.empty());
  for (size_t i = 0; i < kMaxInboundResourcesPerLink; ++i) {
    ResourcePeer sender(link);
    // Only the advertisement is delivered. The manager's request is read but never passed to the
    // sender, so no part arrives and the transfer keeps its live slot.
    rig.receive(sender.send(random_bytes(2000, 100 + i), std::nullopt, rig.clock->now_mono()));
    auto packets = rig.sent_packets();
    ASSERT_EQ(packets.size(), 1u) << i;
    EXPECT_EQ(context_of(packets[0]), PacketContext::ResourceReq);
  }
  EXPECT_EQ(entry().inbound_resources.size(), kMaxInboundResourcesPerLink);
  ResourcePeer over(link);
  rig.receive(over.send(random_bytes(2000, 99), std::nullopt, rig.clock->now_mono()));
  EXPECT_TRUE(rig.sent_packets().empty()) << "no cancel: the sender may try again";
  EXPECT_EQ(entry().inbound_resources.size(), kMaxInboundResourcesPerLink);
  EXPECT_EQ(entry().finished_resources.size(), 3u);
}

// A finished transfer that waits for its owner takes no part of another transfer on the link.
TEST_F(LinkManagerResourcesTest, AFinishedTransferWaitingForItsOwnerLeavesOtherTransfersTheirParts) {
  auto small = full_owner();
  for (size_t i = 0; i < 12; ++i) {
    ResourcePeer sender(link);
    exchange_with(sender, {sender.send(random_bytes(2000, 200 + i), std::nullopt, rig.clock->now_mono())});
    ASSERT_EQ(entry().finished_resources.size(), i + 1);
    // Checks the earlier transfers again after each new one. Parts carry no transfer hash that a
    // reader could rely on, so this catches a part being credited to the wrong entry as soon as it
    // happens.
    for (const auto& [hash, resource] : entry().finished_resources) {
      ASSERT_EQ(resource.consecutive_height, resource.total_parts) << "transfer " << i << " is missing parts";
    }
  }
}

// Finished transfers have their own bound: past it a newcomer is refused without an answer, a
// repeated advertisement of a finished one starts nothing, and room the owner makes is taken
// again on the next tick.
TEST_F(LinkManagerResourcesTest, FinishedTransfersWaitingForTheOwnerAreBoundedPerLink) {
  auto small = full_owner();
  std::vector<ByteVec> advertisements;
  for (size_t i = 0; i < kMaxFinishedResourcesPerLink; ++i) {
    ResourcePeer sender(link);
    advertisements.push_back(sender.send(random_bytes(700, 300 + i), std::nullopt, rig.clock->now_mono()));
    exchange_with(sender, {advertisements.back()});
  }
  ASSERT_EQ(entry().finished_resources.size(), kMaxFinishedResourcesPerLink);
  ResourcePeer over(link);
  const ByteVec refused = over.send(random_bytes(700, 99), std::nullopt, rig.clock->now_mono());
  rig.receive(refused);
  EXPECT_TRUE(rig.sent_packets().empty()) << "no cancel: the sender may try again";
  // The repeated transfer is held as finished, so it must be recognised before the bound is
  // considered as well as before a slot is given out. Either way no packet leaves and neither map
  // grows.
  rig.receive(advertisements.front());
  EXPECT_TRUE(rig.sent_packets().empty()) << "its parts are in: nothing to ask for";
  EXPECT_TRUE(entry().inbound_resources.empty());
  EXPECT_EQ(entry().finished_resources.size(), kMaxFinishedResourcesPerLink);

  // Receiving the filler frees exactly one slot, so the tick can hand over one of the 16 finished
  // transfers and 15 remain. The delivered one fills the channel again, which is why the retried
  // transfer below ends up waiting and brings the count back to 16.
  ASSERT_TRUE(small.second.try_recv().has_value());  // the owner makes room for one
  link_manager_tick(rig.manager);
  (void)rig.sent_packets();
  EXPECT_EQ(entry().finished_resources.size(), kMaxFinishedResourcesPerLink - 1);
  exchange_with(over, {refused});
  EXPECT_EQ(entry().finished_resources.size(), kMaxFinishedResourcesPerLink) << "the retry found room";
}

// A split resource: each segment but the last is proven when it is in (its sender offers the
// next one only then); the last one's proof waits for the owner, and a dropped ticket sends none.
TEST_F(LinkManagerResourcesTest, OnlyTheLastSegmentsProofWaitsForTheOwner) {
  // The lost one goes last: the peer then still waits for its last proof.
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored" : "lost");
    const ByteVec data = random_bytes(1'048'576 + 3000, stored ? 5 : 6);
    // The peer lives through both passes and its counter keeps growing, so each pass compares
    // against its own starting value.
    const size_t before = peer.proofs_accepted;
    exchange({peer.send(data, std::nullopt, rig.clock->now_mono())});
    EXPECT_EQ(peer.proofs_accepted, before + 1) << "the first segment";
    auto received = resources.second.try_recv();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->data, data);
    (void)details.second.try_recv();
    // In the stored pass the ticket fires and the peer counts two proofs, one per segment. In the
    // lost pass the received resource is destroyed with its ticket unfired, so the count stays at
    // the one proof that the first segment earned on arrival.
    if (stored) received->proof.fire();
    { auto done = std::move(*received); }  // the owner is done with it: a lost one's ticket goes unfired
    send_stored_proofs(rig.manager);
    exchange();
    EXPECT_EQ(peer.proofs_accepted, before + (stored ? 2 : 1));
  }
}

TEST_F(LinkManagerResourcesTest, FinishedResourceWaitsUnprovenWhileTheOwnerIsFull) {
  auto small = full_owner();
  const ByteVec data = random_bytes(3000, 3);
  auto contexts = exchange({peer.send(data, std::nullopt, rig.clock->now_mono())});
  EXPECT_EQ(std::ranges::count(contexts, PacketContext::ResourcePrf), 0);
  EXPECT_EQ(entry().finished_resources.size(), 1u);
  // The tick offers the finished resource to the owner again. With the channel still full it has
  // to stay where it is, unproven, and be neither dropped nor cancelled.
  link_manager_tick(rig.manager);
  EXPECT_EQ(std::ranges::count(exchange(), PacketContext::ResourcePrf), 0);
  (void)small.second.try_recv();
  // Now the hand-over succeeds, but the exchange stays empty: delivery to the owner is not yet
  // storage, and the proof still waits for the ticket.
  link_manager_tick(rig.manager);
  EXPECT_TRUE(exchange().empty());
  auto received = small.second.try_recv();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->data, data);
  received->proof.fire();
  send_stored_proofs(rig.manager);
  EXPECT_EQ(exchange(), std::vector<PacketContext>{PacketContext::ResourcePrf});
  EXPECT_EQ(peer.proofs_accepted, 1u);
}

// A closed channel differs from a full one. Room can never come back, so the complete transfer is
// cancelled towards the sender at once instead of being kept among the finished ones.
TEST_F(LinkManagerResourcesTest, FinishedResourceForAClosedOwnerIsRefusedUnproven) {
  { auto gone = std::move(resources.second); }
  const ByteVec data = random_bytes(3000, 7);
  auto contexts = exchange({peer.send(data, std::nullopt, rig.clock->now_mono())});
  EXPECT_EQ(std::ranges::count(contexts, PacketContext::ResourcePrf), 0);
  EXPECT_EQ(std::ranges::count(contexts, PacketContext::ResourceRcl), 1);
  EXPECT_TRUE(entry().inbound_resources.empty());
  EXPECT_EQ(peer.proofs_accepted, 0u);
}

// An advertisement of a segment of a split resource, as the peer would send it.
protocol::ResourceAdvertisement segment_advertisement(const link::Link& link, uint64_t seed) {
  auto encrypt = [&](ByteSpan s) { return link::link_encrypt(*link.derived_key, s).value(); };
  auto segments = protocol::create_resource(random_bytes(1'048'576, seed), false, std::nullopt, std::nullopt, false,
                                            encrypt)
                      .value();
  protocol::Resource resource(std::move(segments.at(0)), 50ms, base::MonoInstant{});
  auto action = protocol::advertise_resource(resource, base::MonoInstant{});
  return protocol::unpack_resource_advertisement(
             action.get<protocol::ResourceAction::SendAdvertisement>()->payload)
      .value();
}

// Each case changes the split fields of one valid advertisement. The order matters: "first of
// three" sets up the coordinator that the last case then contradicts by claiming four segments for
// the same original. With a total of 1 the resource is not split, so its index is not checked and
// even 9 is accepted.
TEST_F(LinkManagerResourcesTest, SplitAdvertisementsOutOfRangeOrMismatchedAreRejected) {
  const auto base_adv = segment_advertisement(link, 4);
  struct Case {
    const char* name;
    uint64_t total;
    uint64_t index;
    bool accepted;
  };
  const std::vector<Case> cases = {{"129 segments", 129, 1, false}, {"index 0", 2, 0, false},
                                   {"index past total", 2, 3, false}, {"total 1 any index", 1, 9, true},
                                   {"first of three", 3, 1, true},   {"same original, total 4", 4, 2, false}};
  uint8_t variant = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adv = base_adv;
    adv.total_segments = c.total;
    adv.segment_index = c.index;
    // A new resource hash makes each case a transfer of its own, so none is taken for a repeat.
    // The original hash stays the same on purpose, since it is what ties segments to a
    // coordinator.
    adv.resource_hash[0] = ++variant;
    const size_t before = entry().inbound_resources.size();
    rig.receive(testing::link_test_encrypted(link, PacketContext::ResourceAdv,
                                             protocol::pack_resource_advertisement(adv)));
    EXPECT_EQ(entry().inbound_resources.size(), before + (c.accepted ? 1 : 0));
    rig.sent();
  }
  // One coordinator with a total of 3 shows that the rejected cases created none, and that the
  // mismatched one did not overwrite the total already agreed.
  ASSERT_EQ(entry().split_coordinators.size(), 1u);
  EXPECT_EQ(entry().split_coordinators.begin()->second.total_segments, 3u);
}

// The slot check has to come before any split bookkeeping. If the coordinator were made first,
// each refused advertisement would leave one behind with no transfer to finish or remove it.
TEST_F(LinkManagerResourcesTest, AdvertisementsOverTheCapAreRefusedWithoutACoordinator) {
  for (size_t i = 0; i < kMaxInboundResourcesPerLink; ++i) {
    ResourcePeer sender(link);
    rig.receive(sender.send(random_bytes(2000, 100 + i), std::nullopt, rig.clock->now_mono()));
  }
  EXPECT_EQ(entry().inbound_resources.size(), kMaxInboundResourcesPerLink);
  rig.sent();
  const auto adv = segment_advertisement(link, 5);
  rig.receive(testing::link_test_encrypted(link, PacketContext::ResourceAdv,
                                           protocol::pack_resource_advertisement(adv)));
  EXPECT_TRUE(rig.sent_packets().empty()) << "this end's limit: no cancel";
  EXPECT_TRUE(entry().split_coordinators.empty());
  EXPECT_EQ(entry().inbound_resources.size(), kMaxInboundResourcesPerLink);
}

// A refusal by the owner is answered with a cancel, unlike one for this end's own limits, which
// stays silent so that the sender tries again. The gate is asked on each advertisement, so turning
// `open` to true takes effect on the next one.
TEST_F(LinkManagerResourcesTest, AdvertisementsTheOwnerDeclinesAreRefused) {
  bool open = false;
  rig.manager.inbound_gate = [&open] { return open; };
  for (const auto& adv : {segment_advertisement(link, 1), segment_advertisement(link, 2)}) {
    rig.sent();
    rig.receive(testing::link_test_encrypted(link, PacketContext::ResourceAdv,
                                             protocol::pack_resource_advertisement(adv)));
    auto packets = rig.sent_packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(context_of(packets[0]), PacketContext::ResourceRcl);
  }
  EXPECT_TRUE(entry().inbound_resources.empty());
  EXPECT_TRUE(entry().split_coordinators.empty());
  open = true;
  rig.sent();
  const ByteVec data = random_bytes(3000, 9);
  exchange({peer.send(data, std::nullopt, rig.clock->now_mono())});
  EXPECT_EQ(resources.second.try_recv().value().data, data);
}

TEST_F(LinkManagerResourcesTest, SenderCancelOfOneSegmentDropsTheWholeSplitResource) {
  auto adv = segment_advertisement(link, 6);
  adv.total_segments = 3;
  for (uint64_t index : {1, 2}) {
    adv.segment_index = index;
    adv.resource_hash[0] = static_cast<uint8_t>(index);
    rig.receive(testing::link_test_encrypted(link, PacketContext::ResourceAdv,
                                             protocol::pack_resource_advertisement(adv)));
  }
  ASSERT_EQ(entry().inbound_resources.size(), 2u);
  // After the loop `adv` still describes segment 2, so the first byte is set back to 1 to name
  // segment 1. Cancelling that one has to take segment 2 with it, because a resource missing one
  // segment can never be joined.
  Hash32 first = adv.resource_hash;
  first[0] = 1;
  rig.receive(testing::link_test_encrypted(link, PacketContext::ResourceIcl, first));
  EXPECT_TRUE(entry().inbound_resources.empty());
  EXPECT_TRUE(entry().split_coordinators.empty());
  EXPECT_TRUE(entry().segment_origins.empty());
  EXPECT_TRUE(entry().link.inbound_resource_hashes.empty());
}

// What the split resources of a link keep in memory: the coordinators with their segment
// slots, and the segments and metadata they hold.
uint64_t coordinator_footprint(const LinkEntry& entry) {
  uint64_t bytes = split_resource_bytes(entry);
  for (const auto& [original, coordinator] : entry.split_coordinators) {
    bytes += sizeof(coordinator) + coordinator.segments.capacity() * sizeof(coordinator.segments[0]);
  }
  return bytes;
}

// The part tables of a link's inbound transfers.
uint64_t part_table_bytes(const LinkEntry& entry) {
  uint64_t bytes = 0;
  for (const auto& [hash, resource] : entry.inbound_resources) {
    bytes += resource.parts.capacity() * sizeof(resource.parts[0]);
  }
  return bytes;
}

TEST_F(LinkManagerResourcesTest, RefusedSplitAdvertisementsLeaveNothingBehind) {
  // Implausible sizes: refused without an answer, and nothing of them may stay.
  auto adv = segment_advertisement(link, 10);
  // The largest allowed segment count makes a leak as visible as possible: a coordinator kept by
  // mistake would bring up to 128 segment slots with it. The transfer size, one past the maximum,
  // is the reason for the refusal.
  adv.total_segments = kMaxLinkResourceSegments;
  adv.transfer_size = protocol::kMaxTransferSize + 1;
  for (uint16_t i = 0; i < 2000; ++i) {
    // The low and high byte of `i` make 2,000 different originals; for example 1,999 is 0x07CF and
    // gives 0xCF, 0x07. Flipping byte 2 then keeps the resource hash apart from the original hash,
    // as for a later segment.
    adv.original_hash[0] = static_cast<uint8_t>(i);
    adv.original_hash[1] = static_cast<uint8_t>(i >> 8);
    adv.resource_hash = adv.original_hash;
    adv.resource_hash[2] ^= 0xFF;
    rig.receive(testing::link_test_encrypted(link, PacketContext::ResourceAdv,
                                             protocol::pack_resource_advertisement(adv)));
  }
  // Before: 2,000 coordinators and segment origins, about 8.4 MB of segment slots.
  RecordProperty("coordinator_bytes_after_refusals", std::to_string(coordinator_footprint(entry())));
  EXPECT_EQ(coordinator_footprint(entry()), 0u);
  EXPECT_TRUE(entry().split_coordinators.empty());
  EXPECT_TRUE(entry().segment_origins.empty());
  EXPECT_TRUE(entry().inbound_resources.empty());
}

// Each peer sends the first segment of a compressible split resource and then stops: tiny on
// the wire, a mebibyte each once decompressed and held for a join that never comes.
TEST_F(LinkManagerResourcesTest, AbandonedSplitResourcesAreCappedThenExpire) {
  constexpr size_t kResources = 40;
  std::vector<PacketContext> seen;
  uint64_t wire_bytes = 0;
  for (size_t i = 0; i < kResources; ++i) {
    ByteVec data(kLinkResourceSplitSize + 1, 0);
    // The first byte is the only difference between the 40 resources. Without it they would share
    // their hashes and count as repeats of one resource.
    data[0] = static_cast<uint8_t>(i);
    ResourcePeer sender(link);
    wire_bytes += exchange_abandoning(sender, sender.send(data, std::nullopt, rig.clock->now_mono(), true), 1, seen);
  }
  const auto refused = static_cast<size_t>(std::ranges::count(seen, PacketContext::ResourceRcl));
  const uint64_t held = split_resource_bytes(entry());
  // Before: 40 coordinators held 40 decompressed segments (about 42 MB) after ~13 KB of traffic.
  RecordProperty("wire_bytes", std::to_string(wire_bytes));
  RecordProperty("held_bytes_after_first_segments", std::to_string(held));
  // Of the 40 senders 16 get a coordinator. The other 24 are turned away without a cancel, which
  // is why the refusal count below is zero.
  EXPECT_EQ(entry().split_coordinators.size(), kMaxSplitResourcesPerLink);
  EXPECT_EQ(refused, 0u) << "refused for this end's limit: no answer";
  EXPECT_LE(held, wire_bytes);
  EXPECT_LE(inbound_resource_bytes(rig.manager), kMaxInboundResourceBytesPerManager);
  EXPECT_TRUE(entry().inbound_resources.empty());

  // A sender gives up on an unanswered advertisement long before the coordinators expire.
  const auto silence = std::max(std::chrono::duration_cast<base::MonoDuration>(
                                    entry().link.rtt.value_or(kLinkResourceFallbackRtt) * protocol::kSenderSilenceRttFactor),
                                protocol::kSenderSilenceFloor);
  // Coordinators must outlive the time after which a sender gives up, or a resource could lose its
  // finished segments while its sender is still trying. At exactly the silence limit all 16 are
  // still there; one second later the tick removes them.
  rig.clock->advance(silence);
  link_manager_tick(rig.manager);
  EXPECT_EQ(entry().split_coordinators.size(), kMaxSplitResourcesPerLink);
  rig.clock->advance(1s);
  link_manager_tick(rig.manager);
  EXPECT_TRUE(entry().split_coordinators.empty());
  EXPECT_EQ(coordinator_footprint(entry()), 0u);
}

// A peer sends all but the last of 64 segments of zeros, a few hundred bytes each on the wire.
// Until the join, the link keeps what it was sent, not the megabytes that decompresses to.
TEST_F(LinkManagerResourcesTest, UnfinishedSplitResourceHoldsNoMoreThanItsTraffic) {
  constexpr size_t kSegments = 64;
  // Sized to fill 64 segments exactly. The peer stops after the 63rd advertisement, so the
  // resource always lacks one segment and is never joined.
  const ByteVec zeros(kSegments * protocol::kMaxSegmentSize, 0);
  const ByteVec first = peer.send(zeros, std::nullopt, rig.clock->now_mono(), true);
  std::vector<PacketContext> seen;
  const uint64_t wire_bytes = exchange_abandoning(peer, first, kSegments - 1, seen);
  EXPECT_EQ(peer.proofs_accepted, kSegments - 1);
  EXPECT_EQ(std::ranges::count(seen, PacketContext::ResourceRcl), 0);
  ASSERT_EQ(entry().split_coordinators.size(), 1u);
  const auto& coordinator = entry().split_coordinators.begin()->second;
  // `whole_bytes` counts the segments at their decompressed size although only the compressed
  // streams are kept. Here that is 63 segments of 1,048,575 bytes, or 66,060,225, while the bytes
  // really held stay below the traffic.
  EXPECT_EQ(coordinator.whole_bytes, (kSegments - 1) * protocol::kMaxSegmentSize) << "all verified";
  uint64_t heap = 0;
  // Sums the capacity of the streams, so memory reserved beyond their content would show up too.
  // Slots of segments not yet received are empty and add nothing.
  for (const auto& segment : coordinator.segments) heap += segment ? segment->stream.capacity() : 0;
  const uint64_t held = split_resource_bytes(entry());
  // Before: 66,060,225 bytes held (every segment decompressed) after 20,538 bytes of traffic.
  RecordProperty("wire_bytes", std::to_string(wire_bytes));
  RecordProperty("held_bytes", std::to_string(held));
  RecordProperty("held_heap_bytes", std::to_string(heap));
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, wire_bytes);
  EXPECT_LE(heap, wire_bytes);
  EXPECT_EQ(inbound_resource_bytes(rig.manager), held);
}

// The caps count segments as they were sent: a link with 64 KiB of room left still takes a
// mebibyte of zeros sent compressed, and refuses a random one sent as it is.
TEST_F(LinkManagerResourcesTest, SplitCapsCountSegmentsAsSent) {
  constexpr uint64_t kRoom = 64 << 10;
  const Hash32 other_hash{0xEE};
  // Stands in for a split resource that has nearly used up the link's allowance. Only the counter
  // is set and no segment is stored, which shows that the cap goes by `received_bytes`. That
  // leaves 65,536 bytes: plenty for compressed zeros, far too little for a mebibyte of random
  // data.
  auto& other = entry().split_coordinators[other_hash];
  other = protocol::new_split_coordinator(2, other_hash);
  other.received_bytes = kMaxSplitBytesPerLink - kRoom;
  other.last_activity = rig.clock->now_mono();
  struct Case {
    const char* name;
    ByteVec data;
    bool compress;
    size_t proofs;
  };
  const Case cases[] = {
      {"zeros sent compressed", ByteVec(kLinkResourceSplitSize + 1, 0), true, 1},
      {"random bytes sent as they are", random_bytes(kLinkResourceSplitSize + 1, 13), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourcePeer far(link);
    std::vector<PacketContext> seen;
    exchange_abandoning(far, far.send(c.data, std::nullopt, rig.clock->now_mono(), c.compress), 1, seen);
    EXPECT_EQ(far.proofs_accepted, c.proofs);
    // Running out of split bytes is answered with a cancel here, unlike a refusal for lack of
    // slots. A case therefore ends in either one proof or one cancel.
    EXPECT_EQ(std::ranges::count(seen, PacketContext::ResourceRcl), c.proofs == 0 ? 1 : 0);
    EXPECT_LE(split_resource_bytes(entry()), kMaxSplitBytesPerLink);
  }
  EXPECT_EQ(entry().split_coordinators.size(), 2u) << "the refused one leaves nothing";
}

TEST_F(LinkManagerResourcesTest, AdvertisementsAloneAllocateNoPartTables) {
  auto adv = segment_advertisement(link, 11);
  adv.total_segments = 1;
  adv.segment_index = 1;
  adv.transfer_size = protocol::kMaxTransferSize;
  // The division rounds up and 16 is added: 33 bytes would give (33 + 31) / 32 + 16 = 18 parts.
  // With the largest transfer size this yields a very large count, so a table sized from the
  // advertisement alone would be easy to spot.
  adv.part_count = (protocol::kMaxTransferSize + 31) / 32 + 16;
  for (size_t i = 0; i < kMaxInboundResourcesPerLink; ++i) {
    adv.resource_hash[0] = static_cast<uint8_t>(i);
    rig.receive(testing::link_test_encrypted(link, PacketContext::ResourceAdv,
                                             protocol::pack_resource_advertisement(adv)));
  }
  ASSERT_EQ(entry().inbound_resources.size(), kMaxInboundResourcesPerLink);
  // Before: the advertised part count each, 16.8 MB for these 16 advertisements.
  RecordProperty("part_table_bytes", std::to_string(part_table_bytes(entry())));
  // The bound depends on the request window and not on the advertised part count: a table may grow
  // as parts are asked for, but an advertisement by itself pays for one window at most.
  EXPECT_LE(part_table_bytes(entry()),
            kMaxInboundResourcesPerLink * protocol::kResourceFastWindowMax * sizeof(std::optional<ByteVec>));
}

// Over all links the bytes advertised transfers may grow to are capped; one past it is refused
// like a transfer past the per-link cap.
TEST_F(LinkManagerResourcesTest, ManagerRefusesInboundBytesPastItsCap) {
  auto adv = segment_advertisement(link, 12);
  adv.total_segments = 1;
  adv.segment_index = 1;
  adv.transfer_size = protocol::kMaxTransferSize;
  // Whole transfers of the largest size that fit under the manager's cap. Integer division drops
  // the remainder, which is too small for one more, so the transfer after these must be refused.
  const size_t fit = kMaxInboundResourceBytesPerManager / protocol::kMaxTransferSize;
  std::vector<link::Link> links = {link};
  uint32_t variant = 0;
  auto advertise = [&](const link::Link& on) {
    ++variant;
    // Writes a running number into the first four bytes of the hash, so that each advertisement is
    // a new transfer on whichever link it arrives.
    std::memcpy(adv.resource_hash.data(), &variant, sizeof(variant));
    rig.receive(testing::link_test_encrypted(on, PacketContext::ResourceAdv,
                                             protocol::pack_resource_advertisement(adv)));
    return rig.sent_packets();
  };
  for (size_t i = 0; i < fit; ++i) {
    // Opens another link after each 16 transfers, as the per-link cap would otherwise refuse
    // first. Its handshake packets are drained so that they are not mistaken for answers.
    if (i > 0 && i % kMaxInboundResourcesPerLink == 0) {
      links.push_back(lm_testing::establish_link(rig));
      rig.sent();
    }
    auto answers = advertise(links.back());
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(context_of(answers[0]), PacketContext::ResourceReq);
  }
  // The last attempt goes to a link without any transfers, so only the manager's total can be the
  // reason for the refusal.
  links.push_back(lm_testing::establish_link(rig));
  rig.sent();
  EXPECT_TRUE(advertise(links.back()).empty()) << "this end's limit: no cancel";
  EXPECT_LE(inbound_resource_bytes(rig.manager), kMaxInboundResourceBytesPerManager);
}

// A transfer is decompressed only as far as the owner takes: a few hundred bytes of bzip2 that
// claim megabytes of zeros cost the receiver no more than its limit, and the sender is refused.
TEST_F(LinkManagerResourcesTest, DecompressionStopsAtTheLargestResourceTheOwnerAccepts) {
  constexpr uint64_t kLimit = 1'572'864;  // one and a half segments
  struct Case {
    const char* name;
    ByteVec data;
    bool compress;
    uint64_t limit;
    size_t proofs;  // segments proven before the refusal, or all of them
    bool delivered;
  };
  const Case cases[] = {
      {"8 MiB of zeros in eight segments", ByteVec(8 << 20, 0), true, kLimit, 1, false},
      {"a whole resource of zeros past the limit", ByteVec(600'000, 0), true, 500'000, 0, false},
      {"a split resource within the limit", ByteVec(kLimit - 100, 0), true, kLimit, 2, true},
      {"uncompressed segments past the limit", random_bytes(kLimit + 1, 4), false, kLimit, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.manager.max_inbound_resource_size = c.limit;
    ResourcePeer far(link);
    const auto contexts = exchange_with(far, {far.send(c.data, std::nullopt, rig.clock->now_mono(), c.compress)});
    EXPECT_EQ(std::ranges::count(contexts, PacketContext::ResourceRcl), c.delivered ? 0 : 1);
    auto received = resources.second.try_recv();
    EXPECT_EQ(received.has_value(), c.delivered);
    if (received) {
      EXPECT_EQ(received->data, c.data);
      received->proof.fire();  // the last segment is proven once stored
      // Without this step a delivered split resource would show one proof and not two, because its
      // last segment is proven only after the owner's ticket.
      send_stored_proofs(rig.manager);
      exchange_with(far, {});
    }
    EXPECT_EQ(far.proofs_accepted, c.proofs);
    (void)details.second.try_recv();
    EXPECT_TRUE(entry().split_coordinators.empty());
    EXPECT_TRUE(entry().inbound_resources.empty());
  }

  // 64 MiB of zeros, sent as 64 segments of a few hundred bytes each.
  rig.manager.max_inbound_resource_size = kLimit;
  // Built before the measured call, so that the 64 MiB of input is not counted as growth caused by
  // receiving it.
  const auto bomb = peer.send(ByteVec(64 << 20, 0), std::nullopt, rig.clock->now_mono(), true);
  const auto cost = base::testing::cost_in_child([&] { exchange({bomb}); });
  // Allows 4 × 1,572,864 + 4,194,304 = 10,485,760 bytes, which is 10 MiB. That leaves room for
  // working copies, but a receiver that decompressed the whole 64 MiB would go far past it.
  EXPECT_LT(cost.peak_growth_bytes, 4 * kLimit + (4u << 20));
}

TEST_F(LinkManagerResourcesTest, WrongProofLeavesTheTransferInPlace) {
  auto hash = start_link_resource(rig.manager, link.link_id, ResourceSendSpec{.data = ByteVec(3000, 1)});
  ASSERT_TRUE(hash.has_value());
  ByteVec proof(hash->begin(), hash->end());
  // The proof is a 32-byte hash followed by 32 bytes of proof value. The hash names the running
  // transfer correctly, so the check has to fail on the value alone. A mismatch must not end the
  // transfer, or a single bad packet could stop it.
  proof.resize(64, 0xAA);
  rig.receive(testing::link_test_packet(link.link_id, PacketType::PROOF, PacketContext::ResourcePrf, proof));
  EXPECT_EQ(entry().outbound_resources.size(), 1u);
  EXPECT_FALSE(sent.second.try_recv().has_value());
}

TEST_F(LinkManagerResourcesTest, SilentPeersTransfersAreCancelledAndReported) {
  // Outbound: the peer never asks for a part; inbound: it never sends one.
  auto hash = start_link_resource(rig.manager, link.link_id, ResourceSendSpec{.data = ByteVec(3000, 1)});
  ASSERT_TRUE(hash.has_value());
  rig.receive(peer.send(random_bytes(3000, 7), std::nullopt, rig.clock->now_mono()));
  // Discards the first advertisement and the first part request, so the count below covers
  // repeated advertisements only.
  rig.sent();
  std::vector<PacketContext> contexts;
  // Steps a second at a time so the watchdogs pass through each of their retries. The 600-second
  // bound ends the loop if a transfer never gives up, and the checks after it then fail.
  for (int second = 0; second < 600 && !(entry().inbound_resources.empty() && entry().outbound_resources.empty());
       ++second) {
    rig.clock->advance(1s);
    link_manager_tick(rig.manager);
    for (auto& raw : rig.sent_packets()) contexts.push_back(context_of(raw));
  }
  EXPECT_TRUE(entry().inbound_resources.empty());
  EXPECT_TRUE(entry().outbound_resources.empty());
  // The single cancel comes from the inbound side, which tells its sender that it stopped waiting.
  // The outbound side first repeats its advertisement as often as allowed and then reports the
  // failure to the owner.
  EXPECT_EQ(std::ranges::count(contexts, PacketContext::ResourceRcl), 1);
  EXPECT_EQ(std::ranges::count(contexts, PacketContext::ResourceAdv), protocol::kMaxReadvertisements);
  auto report = failed.second.try_recv();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->resource_hash, *hash);
  EXPECT_EQ(report->reason, "advertisement not answered");
}

// 1,048,600 bytes make a split resource, so one segment is advertised and the rest is pending when
// the link goes. The owner still gets one report, under the hash it received at the start, and
// none for the segment that was never offered.
TEST_F(LinkManagerResourcesTest, TransfersOfARemovedLinkAreReportedFailed) {
  auto hash = start_link_resource(rig.manager, link.link_id, ResourceSendSpec{.data = ByteVec(1'048'600, 1)});
  ASSERT_TRUE(hash.has_value());
  remove_link(rig.manager, link.link_id, link::LinkCloseReason::Timeout, false);
  auto report = failed.second.try_recv();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->resource_hash, *hash);
  EXPECT_EQ(report->reason, "link closed");
  EXPECT_FALSE(failed.second.try_recv().has_value());
}

TEST_F(LinkManagerResourcesTest, ResourceThatFailsAssemblyIsRejectedWithoutProofOrEvent) {
  // The stream is not encrypted under the link's key, so it cannot be decrypted once joined.
  auto plain_stream = [](ByteSpan s) { return ByteVec(s.begin(), s.end()); };
  auto segment = protocol::build_resource_segment(random_bytes(3000, 9), false, std::nullopt, plain_stream).value();
  protocol::Resource resource(segment, 50ms, rig.clock->now_mono());
  auto adv = protocol::advertise_resource(resource, rig.clock->now_mono());
  rig.receive(testing::link_test_encrypted(link, PacketContext::ResourceAdv,
                                           adv.get<protocol::ResourceAction::SendAdvertisement>()->payload));
  std::vector<PacketContext> contexts;
  for (int round = 0; round < 100; ++round) {
    auto packets = rig.sent_packets();
    if (packets.empty()) break;
    for (auto& raw : packets) {
      contexts.push_back(context_of(raw));
      // Only part requests need an answer. The closing cancel is recorded and then skipped, so the
      // next round finds no packets and the loop ends.
      if (contexts.back() != PacketContext::ResourceReq) continue;
      auto request = link::link_decrypt(*link.derived_key, testing::link_test_payload(raw.span())).value();
      for (auto& action : protocol::serve_resource_request(resource, request, rig.clock->now_mono())) {
        if (auto* part = action.get<protocol::ResourceAction::SendPart>()) {
          // Parts travel without a further layer of encryption, as the resource stream is
          // encrypted as a whole before it is cut up. Advertisements and requests are encrypted
          // packet by packet, which is why the request above is decrypted first.
          rig.receive(testing::link_test_packet(link.link_id, PacketType::DATA, PacketContext::Resource,
                                                part->part.span()));
        }
      }
    }
  }
  EXPECT_EQ(contexts.back(), PacketContext::ResourceRcl);
  EXPECT_EQ(std::ranges::count(contexts, PacketContext::ResourcePrf), 0);
  EXPECT_TRUE(entry().inbound_resources.empty());
  EXPECT_FALSE(resources.second.try_recv().has_value());
  EXPECT_FALSE(details.second.try_recv().has_value());
}

TEST_F(LinkManagerResourcesTest, DamagedResourcePacketsChangeNothingElse) {
  auto encrypt = [&](ByteSpan s) { return link::link_encrypt(*link.derived_key, s).value(); };
  auto segment = protocol::build_resource_segment(random_bytes(3000, 8), false, std::nullopt, encrypt).value();
  protocol::Resource resource(segment, 50ms, base::MonoInstant{});
  const ByteVec adv = protocol::advertise_resource(resource, base::MonoInstant{})
                          .get<protocol::ResourceAction::SendAdvertisement>()
                          ->payload;
  // A live outbound transfer is needed so that the request and proof samples name a hash the
  // manager knows. Otherwise they would be dropped at the lookup and the code behind it would go
  // untested.
  auto started = start_link_resource(rig.manager, link.link_id, ResourceSendSpec{.data = ByteVec(3000, 2)});
  const Hash32 out_hash = *started;
  const std::vector<protocol::MapHash> none;
  const ByteVec request = protocol::pack_part_request(false, std::nullopt, out_hash, none);
  const ByteVec exhausted = protocol::pack_part_request(true, protocol::MapHash{1, 2, 3, 4}, out_hash, none);
  const ByteVec update = protocol::pack_hashmap_update(segment.resource_hash, 1, ByteVec(8, 1));
  ByteVec proof(out_hash.begin(), out_hash.end());
  proof.resize(64, 0);
  const ByteSpan part_span = segment.parts.at(0).span();
  const ByteVec part(part_span.begin(), part_span.end());
  // The constant seed makes a failing run repeatable. Each sample starts out well formed, so
  // slightly damaged copies can get past the first checks and reach the deeper parsing.
  base::Mutator mutator(0xC0FFEE, {adv, request, exhausted, update, proof, part});
  const std::vector<PacketContext> contexts = {PacketContext::ResourceAdv, PacketContext::ResourceReq,
                                               PacketContext::ResourceHmu, PacketContext::ResourceIcl,
                                               PacketContext::ResourceRcl};
  for (int i = 0; i < 3000; ++i) {
    const ByteVec damaged = mutator.next(1 + i % 3);
    // Contexts rotate independently of the sample being damaged, so a message also turns up under
    // a context it was not made for. It is encrypted properly, so it gets through decryption and
    // reaches the resource handlers.
    rig.receive(testing::link_test_encrypted(link, contexts[static_cast<size_t>(i) % contexts.size()], damaged));
    const PacketContext plain_context = i % 2 ? PacketContext::Resource : PacketContext::ResourcePrf;
    rig.receive(testing::link_test_packet(link.link_id, PacketType::DATA, plain_context, damaged));
    rig.sent();
    // Emptying both channels in each round keeps the owner from filling up, so a finished transfer
    // can always be handed over.
    while (resources.second.try_recv()) {
    }
    while (details.second.try_recv()) {
    }
  }
  // The link itself must survive: a malformed resource packet may be dropped or refused, but must
  // not close the link that carried it.
  EXPECT_EQ(rig.manager.links.size(), 1u);
  EXPECT_LE(entry().inbound_resources.size(), kMaxInboundResourcesPerLink);
  EXPECT_LE(entry().finished_resources.size(), kMaxFinishedResourcesPerLink + kMaxInboundResourcesPerLink);
}

}  // namespace
}  // namespace rns::link_service::link_manager_resources_test
