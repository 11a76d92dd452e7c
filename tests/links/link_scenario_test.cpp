// Links over the in-process network A - T - B: A opens a link to B's destination through the
// transport node T, and both ends are driven by the link operations.

#include <gtest/gtest.h>

#include <chrono>

#include "rns-crypto/crypto.hpp"
#include "rns-link/link.hpp"
#include "tests/harness/link_driver.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"

namespace rns::harness {
namespace link_scenario_test {
namespace {

using namespace std::chrono_literals;
using rns::link::LinkState;
using wire::PacketContext;
using wire::PacketType;

ByteVec text(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// The frames of `frames` with the given packet type and context.
std::vector<base::Bytes> frames_of(const std::vector<base::Bytes>& frames, PacketType type, PacketContext context) {
  std::vector<base::Bytes> out;
  for (const auto& frame : frames) {
    const wire::PacketHeader header = header_of(frame);
    if (header.packet_type == type && header.context == context) out.push_back(frame);
  }
  return out;
}

// An LRPROOF packet carrying `proof`, as a responder sends it.
ByteVec link_proof_packet_bytes(const Hash16& link_id, base::ByteSpan proof) {
  // Only these four fields are set, and the rest keep their defaults. The packet is addressed by
  // link id, not by B's destination hash, so T and A match it to the link that the request opened.
  wire::PacketHeader header;
  header.destination_type = wire::DestinationType::LINK;
  header.packet_type = PacketType::PROOF;
  header.context = PacketContext::Lrproof;
  header.dest_hash = link_id;
  ByteVec raw = wire::pack_packet_header(header);
  base::append(raw, proof);
  return raw;
}

// Fixture for every test here. request_link() has A build a_end and gives back the request that
// reached dest_b, LinkEnd::accept() turns that request into b_end, and pump() then carries packets
// until both ends have acted on them. Tests that interfere with the handshake call these steps one
// by one; the others go through establish().
class LinkScenarioTest : public ::testing::Test {
 protected:
  // The announce must cross T before any request: it gives T the route to dest_b and the identity
  // against which T checks link proofs. The two seconds let it spread.
  LinkScenarioTest() {
    b.announce(dest_b);
    net.advance(2s);
  }

  // A sends the request; gives what reached B's destination.
  std::vector<transport::LinkRequest> request_link() {
    a_end = LinkEnd::initiate(net, a, at.interface_on(a), dest_b.hash(), dest_b.identity->ed25519_public(), 2);
    net.settle();
    return dest_b.take<transport::LinkRequest>();
  }

  // Request, proof and RTT: both ends Active.
  void establish() {
    // A failed ASSERT returns from this function only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE; otherwise the test would run on with a null b_end or a link that is
    // not Active.
    auto requests = request_link();
    ASSERT_EQ(requests.size(), 1u);
    b_end = LinkEnd::accept(net, b, dest_b, requests[0]);
    ASSERT_NE(b_end, nullptr);
    pump(net, {a_end.get(), b_end.get()});
    ASSERT_EQ(a_end->link.state, LinkState::Active);
    ASSERT_EQ(b_end->link.state, LinkState::Active);
  }

  // Declaration order matters: net comes first because the references below point to what it
  // creates, and the connections exist before the constructor body announces. The two ends come
  // last, so they are destroyed before the network they were made with.
  TestNetwork net;
  Node& a = net.add_node("a");
  Node& t = net.add_node("t", {.transport_enabled = true});
  Node& b = net.add_node("b");
  Connection& at = net.connect(a, t);
  Connection& tb = net.connect(t, b);
  Endpoint& dest_b = b.add_destination("harness.links");
  std::unique_ptr<LinkEnd> a_end;
  std::unique_ptr<LinkEnd> b_end;
};

TEST_F(LinkScenarioTest, HandshakeCrossesTheTransportNode) {
  auto requests = request_link();
  ASSERT_EQ(requests.size(), 1u);
  // Two 32-byte public keys and three signalling bytes: 32 + 32 + 3 = 67.
  EXPECT_EQ(payload_of(requests[0].raw).size(), 67u);
  b_end = LinkEnd::accept(net, b, dest_b, requests[0]);
  ASSERT_NE(b_end, nullptr);
  EXPECT_EQ(b_end->link.link_id, a_end->link.link_id);
  net.settle();

  // Looking at what T sent towards A, before a_end is pumped, shows that the proof was relayed and
  // not merely sent by B.
  const auto proofs = frames_of(at.from(t).take_sent(), PacketType::PROOF, PacketContext::Lrproof);
  ASSERT_EQ(proofs.size(), 1u);  // T checked the proof against B's announced identity and relayed it
  // A 19-byte header before the 99-byte payload, which is a 64-byte signature, a 32-byte key and
  // three signalling bytes.
  EXPECT_EQ(proofs[0].size(), 118u);
  EXPECT_EQ(payload_of(proofs[0]).size(), 99u);

  pump(net, {a_end.get(), b_end.get()});
  const auto rtts = frames_of(at.from(a).take_sent(), PacketType::DATA, PacketContext::Lrrtt);
  ASSERT_EQ(rtts.size(), 1u);
  // The round-trip time travels encrypted: a 16-byte IV, one 16-byte block and a 32-byte HMAC.
  EXPECT_EQ(payload_of(rtts[0]).size(), 64u);
  for (const LinkEnd* end : {a_end.get(), b_end.get()}) {
    EXPECT_EQ(end->link.state, LinkState::Active);
    // With a 500-byte MTU, 19 bytes of header, 1 reserved for interface access and 48 of
    // encryption overhead leave 432, exactly 27 cipher blocks. Padding takes at least one byte, so
    // 431 remain.
    EXPECT_EQ(end->link.mdu, 431u);
  }
  EXPECT_EQ(*a_end->link.derived_key, *b_end->link.derived_key);
}

TEST_F(LinkScenarioTest, TrafficOnAnEstablishedLink) {
  ASSERT_NO_FATAL_FAILURE(establish());
  const identity::Identity initiator = identity::identity_generate();
  ASSERT_TRUE(a_end->send_identify(initiator));
  pump(net, {a_end.get(), b_end.get()});
  ASSERT_TRUE(b_end->peer_identity.has_value());
  EXPECT_EQ(*b_end->peer_identity, initiator.public_key());

  // The returned id ties the exchange together: B sees the same id, answers under it, and A uses
  // it to match the response and clear its pending entry.
  auto id = a_end->send_request("/echo", text("ping"));
  ASSERT_TRUE(id.has_value());
  pump(net, {a_end.get(), b_end.get()});
  ASSERT_EQ(b_end->requests.size(), 1u);
  EXPECT_EQ(b_end->requests[0].data, text("ping"));
  EXPECT_EQ(b_end->requests[0].request_id, *id);
  ASSERT_TRUE(b_end->respond(b_end->requests[0].request_id, text("pong")));
  pump(net, {a_end.get(), b_end.get()});
  ASSERT_EQ(a_end->responses.size(), 1u);
  EXPECT_TRUE(a_end->responses[0].matched);
  EXPECT_EQ(a_end->responses[0].data, text("pong"));
  EXPECT_TRUE(a_end->link.pending_requests.empty());

  // Packet proofs both ways.
  auto to_b = a_end->send_data(text("to b"));
  auto to_a = b_end->send_data(text("to a"));
  ASSERT_TRUE(to_b && to_a);
  pump(net, {a_end.get(), b_end.get()});
  ASSERT_EQ(b_end->data_packets.size(), 1u);
  ASSERT_EQ(a_end->data_packets.size(), 1u);
  ASSERT_TRUE(b_end->prove(b_end->data_packets[0]));
  ASSERT_TRUE(a_end->prove(a_end->data_packets[0]));
  pump(net, {a_end.get(), b_end.get()});
  // Comparing with a whole one-element list also shows that the earlier identify and request
  // traffic added no entries.
  EXPECT_EQ(a_end->proven, std::vector<Hash32>{hash_of(*to_b)});
  EXPECT_EQ(b_end->proven, std::vector<Hash32>{hash_of(*to_a)});

  // Keep-alive: A's watchdog asks for one, B answers.
  at.from(a).take_sent();
  // The frames sent so far were discarded just above, so the list read next covers these seven
  // seconds only.
  run_links(net, {a_end.get(), b_end.get()}, 7s);
  const auto keepalives = frames_of(at.from(a).take_sent(), PacketType::DATA, PacketContext::Keepalive);
  ASSERT_FALSE(keepalives.empty());
  // After the 19-byte header there is room for a single payload byte.
  EXPECT_EQ(keepalives[0].size(), 20u);
  EXPECT_GE(a_end->keepalives_received, 1u);
  EXPECT_EQ(a_end->link.state, LinkState::Active);

  a_end->close();
  pump(net, {a_end.get(), b_end.get()});
  EXPECT_TRUE(b_end->closed_by_peer);
  EXPECT_EQ(b_end->link.state, LinkState::Closed);
  EXPECT_FALSE(b_end->link.derived_key.has_value());
}

TEST_F(LinkScenarioTest, WrongModeProofIsIgnoredAndTheRealOneStillActivates) {
  auto requests = request_link();
  ASSERT_EQ(requests.size(), 1u);
  // B answers as if A had asked for mode 0: properly signed, so T relays it.
  const base::ByteSpan received = payload_of(requests[0].raw);
  ASSERT_EQ(received.size(), 67u);
  ByteVec request(received.begin(), received.end());
  // Byte 64 is the first one after the two keys, and the size check above keeps the index in
  // range. The link id is unaffected, since A still takes the proof as one for its own link.
  request[64] = 0x00;
  auto key = identity::clone_signing_key(*dest_b.identity);
  auto responder = rns::link::build_link_proof(request, *key, dest_b.hash(), 1, net.clock()->now_mono());
  ASSERT_TRUE(responder.has_value());
  b.send_packet(link_proof_packet_bytes(responder->link_id, responder->handshake_payload));
  // Only a_end is pumped, because b_end does not exist until the request is accepted below.
  pump(net, {a_end.get()});
  ASSERT_EQ(a_end->proof_errors.size(), 1u);
  EXPECT_EQ(a_end->proof_errors[0].message(), "invalid signature");
  EXPECT_EQ(a_end->link.state, LinkState::Pending);
  b_end = LinkEnd::accept(net, b, dest_b, requests[0]);
  ASSERT_NE(b_end, nullptr);
  pump(net, {a_end.get(), b_end.get()});
  EXPECT_EQ(a_end->link.state, LinkState::Active);
  EXPECT_EQ(b_end->link.state, LinkState::Active);
}

// Anyone who saw the request knows the link id: a proof made up from it must not end the link.
TEST_F(LinkScenarioTest, ForgedProofIsIgnoredAndTheRealOneStillActivates) {
  auto requests = request_link();
  ASSERT_EQ(requests.size(), 1u);
  const identity::Identity forger = identity::identity_generate();
  // The link id and the request are the real ones; only the signing key differs from B's, which is
  // what T can detect.
  auto forged = rns::link::build_link_proof(payload_of(requests[0].raw), *identity::clone_signing_key(forger),
                                            dest_b.hash(), 1, net.clock()->now_mono());
  ASSERT_TRUE(forged.has_value());
  const ByteVec raw = link_proof_packet_bytes(forged->link_id, forged->handshake_payload);
  // T refuses to relay it...
  b.send_packet(raw);
  pump(net, {a_end.get()});
  EXPECT_TRUE(a_end->proof_errors.empty());
  EXPECT_EQ(a_end->link.state, LinkState::Pending);
  // ...and when it reaches A anyway, A passes over it and waits for B's own.
  a.receive(at.interface_on(a), raw);
  pump(net, {a_end.get()});
  ASSERT_EQ(a_end->proof_errors.size(), 1u);
  EXPECT_EQ(a_end->proof_errors[0].message(), "invalid signature");
  EXPECT_EQ(a_end->link.state, LinkState::Pending);
  // The genuine proof still has to pass through T, so refusing the forged one must not use up T's
  // record of the link.
  b_end = LinkEnd::accept(net, b, dest_b, requests[0]);
  ASSERT_NE(b_end, nullptr);
  pump(net, {a_end.get(), b_end.get()});
  EXPECT_EQ(a_end->link.state, LinkState::Active);
  EXPECT_EQ(b_end->link.state, LinkState::Active);
}

TEST_F(LinkScenarioTest, UnansweredRequestClosesAfterItsEstablishmentTimeout) {
  ASSERT_EQ(request_link().size(), 1u);
  EXPECT_EQ(a_end->link.establishment_timeout, 12s);  // two hops
  run_links(net, {a_end.get()}, 12s);
  EXPECT_EQ(a_end->link.state, LinkState::Pending);
  // The last second is stepped by hand so that the action returned by tick() can be checked.
  net.advance(1s);
  EXPECT_EQ(a_end->tick().kind, rns::link::LinkTickAction::Kind::TimedOut);
  EXPECT_EQ(a_end->link.state, LinkState::Closed);
}

TEST_F(LinkScenarioTest, SilentLinkGoesStaleAndIsTornDown) {
  ASSERT_NO_FATAL_FAILURE(establish());
  run_links(net, {a_end.get(), b_end.get()}, 30s);  // keep-alives hold the link
  EXPECT_EQ(b_end->link.state, LinkState::Active);
  tb.pause();
  const auto cut = net.clock()->now_mono();
  const auto stale_time = b_end->link.stale_time;
  // Read while the link is Active and has an rtt. With an rtt of 10 ms, the grace is 5.04 s.
  const auto grace = *b_end->link.rtt * 4 + 5s;
  std::optional<base::MonoInstant> stale_at, teardown_at;
  // Time moves in one-second steps, so a change may be noticed up to a second late, which the
  // upper bounds below allow for. A keeps ticking, so B's silence comes from the paused connection
  // alone.
  for (int second = 0; second < 60 && !teardown_at; ++second) {
    net.advance(1s);
    const auto action = b_end->tick();
    a_end->tick();
    if (action.kind == rns::link::LinkTickAction::Kind::BecameStale) stale_at = net.clock()->now_mono();
    if (action.kind == rns::link::LinkTickAction::Kind::Teardown) teardown_at = net.clock()->now_mono();
  }
  ASSERT_TRUE(stale_at && teardown_at);
  EXPECT_GE(*stale_at - cut, stale_time - 1s);  // B last heard A up to a second before the cut
  EXPECT_LE(*stale_at - cut, stale_time + 1s);
  EXPECT_GE(*teardown_at - *stale_at, grace);
  // With a grace of 5.04 s, the first whole-second step to reach it is 6 s, still under 6.04 s.
  EXPECT_LT(*teardown_at - *stale_at, grace + 1s);
  EXPECT_EQ(b_end->link.state, LinkState::Closed);
}

TEST_F(LinkScenarioTest, LossyConnectionLosesAndReordersLinkPackets) {
  ASSERT_NO_FATAL_FAILURE(establish());
  // Set only after the handshake, so that loss cannot stop the link from opening.
  at.set_disorder(/*seed=*/42, /*loss=*/0.2, /*reorder=*/0.5);
  std::vector<ByteVec> sent;
  for (int i = 0; i < 40; ++i) {
    const ByteVec body = text("packet " + std::to_string(i));
    sent.push_back(body);
    ASSERT_TRUE(a_end->send_data(body));
  }
  pump(net, {a_end.get(), b_end.get()});
  const auto& got = b_end->data;
  // Lost data packets are not sent again. At 20 % loss about 32 of the 40 arrive, well inside the
  // bounds of more than 20 and fewer than 40.
  EXPECT_LT(got.size(), sent.size());
  EXPECT_GT(got.size(), sent.size() / 2);
  for (const auto& body : got) EXPECT_NE(std::find(sent.begin(), sent.end(), body), sent.end());
  std::vector<size_t> order;
  // Each body is unique, so its position in sent is its sending order: arrivals 0, 2, 1 are not
  // sorted, whereas gaps alone, as in 0, 2, 3, would be.
  for (const auto& body : got) order.push_back(std::find(sent.begin(), sent.end(), body) - sent.begin());
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
}

}  // namespace
}  // namespace link_scenario_test
}  // namespace rns::harness
