// Links relayed by a transport node: A - T - B, where A opens a link to B's destination.
// T records the link when it forwards the request, checks B's link proof against the
// identity B announced before relaying it, and then carries the link's traffic both ways.

#include <gtest/gtest.h>

#include <chrono>

#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"

namespace rns::harness {
namespace transport_links_test {

using namespace std::chrono_literals;
using transport::InboundPacket;
using transport::LinkRequest;
using wire::PacketType;

base::ByteVec bytes(std::string_view text) { return base::ByteVec(text.begin(), text.end()); }

base::ByteVec payload_bytes(const base::Bytes& packet) {
  const base::ByteSpan payload = payload_of(packet);
  return base::ByteVec(payload.begin(), payload.end());
}

class LinkRelayTest : public ::testing::Test {
 protected:
  LinkRelayTest() {
    base::log::set_level("rns_transport::actor::inbound", base::log::Level::debug);
    b.announce(dest_b);
    net.advance(2s);
    crypto::random_fill(responder_private);
    responder_public = crypto::x25519_public_from_private(responder_private);
  }

  // A sends the link request; returns the request as B received it.
  LinkRequest open_link() {
    link_a = &a.add_link_endpoint(request.link_id);
    a.send(transport::cmd::RegisterLink{request.link_id, dest_b.hash(), at.interface_on(a), 2, 0, true});
    a.send_packet(request.raw);
    net.settle();
    auto received = dest_b.take<LinkRequest>();
    EXPECT_EQ(received.size(), 1u);
    if (received.empty()) return {};
    const wire::PacketHeader header = header_of(received[0].raw);
    b.send(transport::cmd::RegisterLink{request.link_id, dest_b.hash(), received[0].interface_id, header.hops,
                                        header.hops, false});
    return received[0];
  }

  base::log::Capture logs;
  TestNetwork net;
  Node& a = net.add_node("a");
  Node& t = net.add_node("t", {.transport_enabled = true});
  Node& b = net.add_node("b");
  Connection& at = net.connect(a, t);
  Connection& tb = net.connect(t, b);
  Endpoint& dest_b = b.add_destination("harness.links");
  const identity::Identity initiator = identity::identity_generate();
  const LinkRequestPacket request = link_request_packet(dest_b.hash(), initiator);
  Endpoint* link_a = nullptr;
  crypto::Key32 responder_private{};
  crypto::Key32 responder_public{};
};

TEST_F(LinkRelayTest, RequestIsRelayedAndBothSidesComputeTheSameLinkId) {
  const LinkRequest received = open_link();
  ASSERT_FALSE(received.raw.empty());
  const wire::PacketHeader header = header_of(received.raw);
  EXPECT_EQ(wire::link_id_from_packet(received.raw, header.header_type), request.link_id);
  EXPECT_EQ(header.hops, 1);  // as T wrote it: the hops the request had taken on arrival at T
  EXPECT_EQ(logs.count("link table relay entry created"), 1u);
}

TEST_F(LinkRelayTest, ValidProofIsRelayedAndTrafficFlowsBothWays) {
  open_link();
  at.from(t).take_sent();

  b.send_packet(link_proof_packet(request.link_id, *dest_b.identity, responder_public));
  net.settle();

  auto proofs = link_a->take<InboundPacket>();
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(header_of(proofs[0].raw).context, wire::PacketContext::Lrproof);
  EXPECT_EQ(header_of(proofs[0].raw).hops, 1);  // T writes the hops between itself and B
  const base::ByteSpan proof = payload_of(proofs[0].raw);
  ASSERT_EQ(proof.size(), 96u);
  EXPECT_TRUE(std::equal(responder_public.begin(), responder_public.end(), proof.begin() + 64));

  a.send_packet(data_packet(request.link_id, bytes("ping"), wire::DestinationType::LINK));
  net.settle();
  auto at_b = dest_b.take<InboundPacket>();
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(payload_bytes(at_b[0].raw), bytes("ping"));

  b.send_packet(data_packet(request.link_id, bytes("pong"), wire::DestinationType::LINK));
  net.settle();
  auto at_a = link_a->take<InboundPacket>();
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(payload_bytes(at_a[0].raw), bytes("pong"));
}

TEST_F(LinkRelayTest, ProofNotSignedByTheDestinationsIdentityIsDropped) {
  open_link();
  at.from(t).take_sent();
  const identity::Identity forger = identity::identity_generate();

  b.send_packet(link_proof_packet(request.link_id, forger, responder_public));
  net.settle();

  EXPECT_TRUE(link_a->take_all().empty());
  for (const auto& frame : at.from(t).take_sent()) {
    EXPECT_NE(header_of(frame).packet_type, PacketType::PROOF) << "T relayed a forged proof";
  }
  EXPECT_EQ(logs.count("invalid link request proof signature, not transporting"), 1u);

  // The genuine proof still goes through afterwards.
  b.send_packet(link_proof_packet(request.link_id, *dest_b.identity, responder_public));
  net.settle();
  EXPECT_EQ(link_a->take<InboundPacket>().size(), 1u);
}

}  // namespace transport_links_test
}  // namespace rns::harness
