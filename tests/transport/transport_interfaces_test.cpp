// What the transport does with its interfaces' edges: access codes on the wire, transmit
// queues that fill up, and queues whose writer has gone away.

#include <gtest/gtest.h>

#include <chrono>

#include "base/log.hpp"
#include "rns-transport/ifac.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"

namespace rns::harness {
namespace transport_interfaces_test {

using namespace std::chrono_literals;
using transport::InboundPacket;

base::ByteVec payload_bytes(const base::Bytes& packet) {
  const base::ByteSpan payload = payload_of(packet);
  return base::ByteVec(payload.begin(), payload.end());
}

// The marker is the whole payload, one byte, by which a test can tell its frames apart.
base::ByteVec plain_packet(const Endpoint& destination, uint8_t marker) {
  return data_packet(destination.hash(), base::ByteVec{marker}, wire::DestinationType::PLAIN);
}

TEST(InterfaceAccessCode, OnlyFramesCarryingTheNetworksCodeAreAccepted) {
  // The two keys share the network name and differ in the pass phrase alone, so a refusal below
  // comes from the phrase.
  const transport::IfacKey key = *transport::derive_ifac_key("harness-net", "right pass phrase");
  const transport::IfacKey other_key = *transport::derive_ifac_key("harness-net", "wrong pass phrase");
  TestNetwork net;
  Node& a = net.add_node("a");
  Node& b = net.add_node("b");
  Connection& ab = net.connect(a, b, {.ifac_key = key});
  Endpoint& inbox = b.add_plain_destination("harness.ifac");
  const uint64_t b_interface = ab.interface_on(b);

  const base::ByteVec packet = plain_packet(inbox, 1);
  a.send_packet(packet);
  net.settle();
  auto on_wire = ab.from(a).take_sent();
  ASSERT_EQ(on_wire.size(), 1u);
  EXPECT_EQ(on_wire[0].size(), packet.size() + transport::kDefaultIfacSize);
  // The top bit of the first byte marks a frame that carries an access code.
  EXPECT_TRUE(on_wire[0][0] & 0x80);
  auto delivered = inbox.take<InboundPacket>();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].raw.to_vec(), packet);  // the code is gone once checked

  struct Case {
    const char* what;
    base::ByteVec frame;
    bool accepted;
  };
  // The last two frames use the same key and differ in code size: 7 bytes is refused, 8 is
  // accepted.
  const Case cases[] = {
      {"no code", plain_packet(inbox, 2), false},
      {"code of another network", *transport::apply_ifac(other_key, 8, plain_packet(inbox, 3)), false},
      {"code one byte short", *transport::apply_ifac(key, 7, plain_packet(inbox, 4)), false},
      {"the network's code", *transport::apply_ifac(key, 8, plain_packet(inbox, 5)), true},
  };
  for (const Case& c : cases) {
    // The frame is put straight on b's interface, bypassing a, which would add a valid code of its
    // own.
    b.receive(b_interface, c.frame);
    net.settle();
    // take empties the inbox, so a frame accepted in one case is not counted in the next.
    EXPECT_EQ(inbox.take<InboundPacket>().size(), c.accepted ? 1u : 0u) << c.what;
  }
}

TEST(InterfaceTransmitQueue, FullQueueDropsAndCountsFramesAndKeepsTheInterface) {
  base::log::Capture logs;
  TestNetwork net;
  Node& a = net.add_node("a");
  Node& b = net.add_node("b");
  Connection& ab = net.connect(a, b, {.tx_queue_capacity = 4});
  Endpoint& inbox = b.add_plain_destination("harness.queue");
  Pipe& a_to_b = ab.from(a);
  // Paused before the first send so that nothing drains: of six frames, 0 to 3 fill the four
  // places and 4 and 5 are dropped.
  a_to_b.pause();

  for (uint8_t i = 0; i < 6; ++i) a.send_packet(plain_packet(inbox, i));
  net.settle();
  EXPECT_EQ(a_to_b.queued(), 4u);
  EXPECT_EQ(a_to_b.tx_drops(), 2u);
  EXPECT_EQ(logs.count("PACKET DROPPED: interface TX channel full"), 2u);

  a_to_b.resume();
  net.settle();
  // Sent once the queue has drained, to show that the earlier drops did not cost a its interface.
  // Frames 4 and 5 are not sent again, hence the jump from 3 to 6 in the expected list.
  a.send_packet(plain_packet(inbox, 6));
  net.settle();
  std::vector<base::ByteVec> received;
  for (const auto& packet : inbox.take<InboundPacket>()) received.push_back(payload_bytes(packet.raw));
  const std::vector<base::ByteVec> expected = {{0}, {1}, {2}, {3}, {6}};
  EXPECT_EQ(received, expected);
  EXPECT_EQ(a_to_b.tx_drops(), 2u);
}

TEST(InterfaceTransmitQueue, ClosedQueueDeregistersTheInterfaceOnceAndItsPathsGoWithIt) {
  base::log::Capture logs;
  TestNetwork net;
  Node& a = net.add_node("a");
  Node& b = net.add_node("b");
  Node& c = net.add_node("c");
  Connection& ab = net.connect(a, b);
  Connection& ac = net.connect(a, c);
  Endpoint& dest_b = b.add_destination("harness.closed");
  b.announce(dest_b);
  net.advance(1s);
  auto path = a.await_path(dest_b.hash());
  net.settle();
  // The path must be known before the queue is closed; otherwise the next packet would be
  // broadcast and would reach c as well.
  ASSERT_TRUE(path.try_recv().value_or(false));

  ab.from(a).close();
  // Discards what a has already sent to c, such as traffic from the announce, so the emptiness
  // check below concerns the next packet alone.
  ac.from(a).take_sent();
  a.send_packet(data_packet(dest_b.hash(), base::ByteVec{1}));  // along the path, into the closed queue
  net.settle();
  EXPECT_EQ(logs.count("interface TX channel closed (downstream task exited); auto-deregistering"), 1u);
  // The packet that met the closed queue is lost, not diverted to c.
  EXPECT_TRUE(ac.from(a).take_sent().empty());

  // Without the path the next packet is broadcast on what is left, with a path request.
  const base::ByteVec second = data_packet(dest_b.hash(), base::ByteVec{2});
  a.send_packet(second);
  net.settle();
  auto on_c = ac.from(a).take_sent();
  ASSERT_EQ(on_c.size(), 2u);
  EXPECT_EQ(on_c[0].to_vec(), second);
  EXPECT_EQ(header_of(on_c[1]).dest_hash, identity::destination_hash("rnstransport.path.request", std::nullopt));
  // Still one: the interface was removed the first time, so the second packet did not try its
  // queue again.
  EXPECT_EQ(logs.count("interface TX channel closed (downstream task exited); auto-deregistering"), 1u);

  auto gone = a.await_path(dest_b.hash());
  // A wait for an unknown path is answered with false after 15 s, so 16 s is enough. The two
  // checks below tell that answer from no answer yet.
  net.advance(16s);
  auto answer = gone.try_recv();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
}

}  // namespace transport_interfaces_test
}  // namespace rns::harness
