// Three transport actors in a line, A - T - B, with T forwarding for the others: paths learnt
// from announces, data carried through T, proofs travelling back, and path requests for
// destinations nobody has announced.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"

namespace rns::harness {
namespace transport_line_test {

using namespace std::chrono_literals;
using transport::DeliveryProof;
using transport::InboundPacket;
using wire::HeaderType;
using wire::PacketType;

class LineTest : public ::testing::Test {
 protected:
  // B's announce crosses T and reaches A.
  void learn_path_to_b() {
    b.announce(dest_b);
    net.advance(2s);
  }

  // The frames of one type that `pipe` carried since the last look.
  static std::vector<base::Bytes> frames_of(Pipe& pipe, PacketType type) {
    std::vector<base::Bytes> out;
    for (auto& frame : pipe.take_sent()) {
      if (header_of(frame).packet_type == type) out.push_back(frame);
    }
    return out;
  }

  TestNetwork net;
  Node& a = net.add_node("a");
  Node& t = net.add_node("t", {.transport_enabled = true});
  Node& b = net.add_node("b");
  Connection& at = net.connect(a, t);
  Connection& tb = net.connect(t, b);
  Endpoint& dest_b = b.add_destination("harness.line");
};

TEST_F(LineTest, AnnounceFromBTeachesAPathOfTwoHopsThroughT) {
  auto announces = a.watch_announces();
  learn_path_to_b();

  auto heard = take_queued(announces);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].destination_hash, dest_b.hash());
  EXPECT_EQ(heard[0].hops, 2);
  EXPECT_EQ(heard[0].identity_hash, dest_b.identity->hash());

  // T passed it on in its own name: the next hop A learns is T.
  auto relayed = frames_of(at.from(t), PacketType::ANNOUNCE);
  ASSERT_FALSE(relayed.empty());
  EXPECT_EQ(header_of(relayed[0]).header_type, HeaderType::Header2);
  EXPECT_EQ(header_of(relayed[0]).transport_id, t.transport_id());

  auto path = a.await_path(dest_b.hash());
  net.settle();
  auto known = path.try_recv();
  ASSERT_TRUE(known);
  EXPECT_TRUE(*known);
}

TEST_F(LineTest, LostRebroadcastIsMadeUpByTheSecondOne) {
  auto announces = a.watch_announces();
  at.from(t).set_lossy(true);
  b.announce(dest_b);
  net.advance(2s);  // T's first rebroadcast is lost on the way to A
  EXPECT_FALSE(frames_of(at.from(t), PacketType::ANNOUNCE).empty());
  EXPECT_TRUE(take_queued(announces).empty());

  at.from(t).set_lossy(false);
  net.advance(8s);
  EXPECT_EQ(take_queued(announces).size(), 1u);
}

TEST_F(LineTest, DataFromACrossesTAndItsProofResolvesTheReceiptWithTheRoundTripTime) {
  learn_path_to_b();
  Endpoint& dest_a = a.add_destination("harness.sender");
  const base::ByteVec payload = {'h', 'e', 'l', 'l', 'o'};
  const base::ByteVec packet = data_packet(dest_b.hash(), payload);
  const base::ByteVec msg_id = {0xAB, 0xCD};
  a.send(transport::cmd::RegisterReceipt{msg_id, std::nullopt, truncated_hash_of(packet), hash_of(packet)});
  at.from(a).take_sent();
  tb.from(t).take_sent();

  a.send_packet(packet);
  net.settle();

  // A addresses it to T as its next hop; T, one hop from B, hands it over plainly.
  auto to_t = frames_of(at.from(a), PacketType::DATA);
  ASSERT_EQ(to_t.size(), 1u);
  EXPECT_EQ(header_of(to_t[0]).header_type, HeaderType::Header2);
  EXPECT_EQ(header_of(to_t[0]).transport_id, t.transport_id());
  EXPECT_EQ(to_t[0].size(), packet.size() + 16);
  auto to_b = frames_of(tb.from(t), PacketType::DATA);
  ASSERT_EQ(to_b.size(), 1u);
  EXPECT_EQ(header_of(to_b[0]).header_type, HeaderType::Header1);

  auto delivered = dest_b.take<InboundPacket>();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(base::ByteVec(payload_of(delivered[0].raw).begin(), payload_of(delivered[0].raw).end()), payload);
  EXPECT_EQ(delivered[0].interface_id, tb.interface_on(b));

  net.advance(1s);
  b.send_packet(proof_packet(delivered[0].raw, *dest_b.identity));
  net.settle();

  auto proofs = dest_a.take<DeliveryProof>();
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(proofs[0].msg_id, msg_id);
  EXPECT_EQ(proofs[0].rtt, base::MonoDuration(1s));
  // The proof went back along T's reverse entry, not by broadcast to A's other neighbours.
  EXPECT_EQ(frames_of(at.from(t), PacketType::PROOF).size(), 1u);
}

// Anyone on B's side who saw the packet can send T a proof of it. T must still carry the real
// one back after a forgery, and A takes only the real one.
TEST_F(LineTest, ForgedProofAtTLeavesTheWayBackToTheRealOne) {
  learn_path_to_b();
  Endpoint& dest_a = a.add_destination("harness.sender");
  const base::ByteVec packet = data_packet(dest_b.hash(), base::ByteVec{'h', 'i'});
  const base::ByteVec msg_id = {0x0F};
  a.send(transport::cmd::RegisterReceipt{msg_id, std::nullopt, truncated_hash_of(packet), hash_of(packet),
                                         std::make_unique<const crypto::Key32>(dest_b.identity->ed25519_public())});
  a.send_packet(packet);
  net.settle();
  auto delivered = dest_b.take<InboundPacket>();
  ASSERT_EQ(delivered.size(), 1u);
  at.from(t).take_sent();

  const identity::Identity forger = identity::identity_generate();
  b.send_packet(proof_packet(delivered[0].raw, forger));
  net.settle();
  EXPECT_TRUE(dest_a.take<DeliveryProof>().empty());

  b.send_packet(proof_packet(delivered[0].raw, *dest_b.identity));
  net.settle();
  auto proofs = dest_a.take<DeliveryProof>();
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(proofs[0].msg_id, msg_id);
  EXPECT_EQ(frames_of(at.from(t), PacketType::PROOF).size(), 2u);
}

TEST_F(LineTest, PacketForAnUnknownDestinationIsBroadcastAndAPathIsRequested) {
  const Hash16 unknown = identity::destination_hash("harness.nowhere", identity::identity_generate().hash());
  const base::ByteVec packet = data_packet(unknown, base::ByteVec{1, 2, 3});
  at.from(a).take_sent();

  a.send_packet(packet);
  net.settle();

  auto sent = at.from(a).take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to_vec(), packet);  // unchanged: A knows no next hop
  const wire::PacketHeader request = header_of(sent[1]);
  EXPECT_EQ(request.destination_type, wire::DestinationType::PLAIN);
  EXPECT_EQ(request.dest_hash, identity::destination_hash("rnstransport.path.request", std::nullopt));
  const base::ByteSpan body = payload_of(sent[1]);
  ASSERT_EQ(body.size(), 32u);  // destination and tag; A forwards for nobody, so no transport id
  EXPECT_TRUE(std::equal(unknown.begin(), unknown.end(), body.begin()));

  // Asking again within 20 s only broadcasts.
  net.advance(10s);
  at.from(a).take_sent();
  a.send_packet(data_packet(unknown, base::ByteVec{4}));
  net.settle();
  EXPECT_EQ(at.from(a).take_sent().size(), 1u);
}

TEST_F(LineTest, PathWaitForADestinationNobodyAnnouncesFailsAfterFifteenSeconds) {
  const Hash16 unknown = identity::destination_hash("harness.nowhere", identity::identity_generate().hash());
  auto path = a.await_path(unknown);
  net.advance(14s);
  EXPECT_TRUE(path.try_recv().error().is_empty());
  net.advance(2s);
  auto answer = path.try_recv();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
}

}  // namespace transport_line_test
}  // namespace rns::harness
