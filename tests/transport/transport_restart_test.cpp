// A transport node that stops and starts again on its storage folder keeps its routing state:
// the path it had learnt, the packets it had seen, its blackholes and its tunnels.

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include "base/temp_dir_testing.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/actor/data.hpp"
#include "rns-transport/rpc.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"

namespace rns::harness {
namespace transport_restart_test {

using namespace std::chrono_literals;
namespace request = transport::request;
namespace response = transport::response;

// Sets up a plain node and a storage-backed transport node, deliberately unconnected. The test
// joins them itself, once before the restart and once after, and hands some packets straight to
// the transport node's interface instead of sending them through its neighbour.
class TransportRestartTest : public ::testing::Test {
 protected:
  // Settles the network before the non-blocking receive, since the answer exists only once the
  // node has run. A missing or different answer records a failure and yields an empty T, so a call
  // whose result is dropped still checks the answer's type.
  template <typename T>
  T ask_for(Node& node, transport::RpcRequest r) {
    auto reply = node.client().try_query(std::move(r));
    EXPECT_TRUE(reply);
    if (!reply) return T{};
    net.settle();
    auto answer = reply->try_recv();
    EXPECT_TRUE(answer && std::holds_alternative<T>(*answer));
    return answer && std::holds_alternative<T>(*answer) ? std::get<T>(std::move(*answer)) : T{};
  }

  // The signed packet by which the peer asks for a tunnel over its interface.
  // A new random part makes a new packet for the same tunnel.
  ByteVec synthesis_packet(uint8_t random_fill) const {
    // The signature goes last and covers the three parts before it; it is computed as an argument,
    // before append lengthens the payload. Fills 1 and 2 therefore give different signed packets
    // with the same key and interface hash.
    ByteVec payload(peer.public_key().begin(), peer.public_key().end());
    base::append(payload, ByteVec(32, 0x5A));  // the peer's interface hash
    base::append(payload, ByteVec(16, random_fill));
    base::append(payload, *identity::identity_sign(peer, payload));
    return data_packet(transport::tunnel_synthesize_destination(), payload, wire::DestinationType::PLAIN);
  }

  // Declared ahead of the network, so it is destroyed after it and the folder outlives the node
  // that uses it.
  base::TempDir storage{"transport_restart_test"};
  identity::Identity peer = identity::identity_generate();
  TestNetwork net;
  Node& a = net.add_node("a");
  Node& b = net.add_node("b", {.transport_enabled = true, .storage_dir = storage.path()});
};

TEST_F(TransportRestartTest, RoutingStateComesBackAfterARestart) {
  Connection& before = net.connect(a, b);
  // The tunnel is asked for before the announce, so that the path is learnt on an interface that
  // already carries it.
  b.receive(before.interface_on(b), synthesis_packet(1));
  Endpoint& dest = a.add_destination("harness.restart");
  a.announce(dest);
  Endpoint& echo = b.add_plain_destination("harness.restart.echo");
  const ByteVec seen = data_packet(echo.hash(), ByteVec{1, 2, 3}, wire::DestinationType::PLAIN);
  b.receive(before.interface_on(b), seen);
  const Hash16 blackholed{0xB1};
  ask_for<response::Ok>(b, request::BlackholeIdentity{blackholed, std::nullopt,
                                                              transport::BlackholeReason::Manual, "noisy"});
  net.advance(2s);
  // Shows that this packet is delivered once before the restart; otherwise its absence later would
  // prove nothing.
  ASSERT_EQ(echo.take_all().size(), 1u);
  const auto learnt = ask_for<response::PathTable>(b, request::GetPathTable{});
  ASSERT_EQ(learnt.rows.size(), 1u);

  net.restart(b);
  Connection& after = net.connect(a, b);

  const auto restored = ask_for<response::PathTable>(b, request::GetPathTable{});
  ASSERT_EQ(restored.rows.size(), 1u);
  // The whole row is compared, with only the interface id swapped for the new connection's.
  auto expected = learnt.rows[0];
  expected.interface_id = after.interface_on(b);  // the same name, registered anew
  EXPECT_EQ(restored.rows[0], expected);

  Endpoint& echo_again = b.add_plain_destination("harness.restart.echo");
  b.receive(after.interface_on(b), seen);
  // Two packets go in and one must come out: 2 would mean the packet history was lost, 0 that the
  // destination gets nothing at all.
  b.receive(after.interface_on(b), data_packet(echo_again.hash(), ByteVec{4}, wire::DestinationType::PLAIN));
  net.settle();
  EXPECT_EQ(echo_again.take_all().size(), 1u) << "the replayed packet is a duplicate, the new one is not";

  const auto blackholes = ask_for<response::BlackholeList>(b, request::GetBlackholedIdentities{});
  ASSERT_EQ(blackholes.rows.size(), 1u);
  EXPECT_EQ(blackholes.rows[0].reason_label, "noisy");
  EXPECT_TRUE(ask_for<response::BoolResult>(b, request::IsBlackholed{blackholed}).value);

  ask_for<response::IntResult>(b, request::DropPathTable{});
  // The table must be empty here, so that the row found below can come only from the tunnel, as
  // nothing is announced again.
  EXPECT_TRUE(ask_for<response::PathTable>(b, request::GetPathTable{}).rows.empty());
  // Fill 2 keeps this from being a repeat of the packet sent before the restart, which the
  // restored history would drop.
  b.receive(after.interface_on(b), synthesis_packet(2));
  net.settle();
  const auto from_tunnel = ask_for<response::PathTable>(b, request::GetPathTable{});
  ASSERT_EQ(from_tunnel.rows.size(), 1u) << "the tunnel brings its paths back";
  EXPECT_EQ(from_tunnel.rows[0].hash, dest.hash());
}

}  // namespace transport_restart_test
}  // namespace rns::harness
