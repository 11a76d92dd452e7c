// Transport queries sent through the actors' inboxes: path and interface rows of a learnt
// path, a refused interface lookup, and a blackhole manifest passed from one node to another.

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include "rns-transport/rpc.hpp"
#include "tests/harness/network.hpp"

namespace rns::harness {
namespace transport_rpc_test {

using namespace std::chrono_literals;
namespace request = transport::request;
namespace response = transport::response;

// Joins three nodes in a line, with the transport node in the middle, and queries them through
// their inboxes. One helper returns whatever variant came back, the other insists on one
// alternative.
class TransportRpcTest : public ::testing::Test {
 protected:
  // Sends `r` through the node's inbox and runs the network until the actor answers.
  transport::RpcResponse ask(Node& node, transport::RpcRequest r) {
    auto reply = node.client().try_query(std::move(r));
    EXPECT_TRUE(reply);
    if (!reply) return response::Error{"not sent"};
    // try_recv does not wait, so the network has to run first.
    net.settle();
    auto answer = reply->try_recv();
    EXPECT_TRUE(answer);
    // A lost answer becomes an Error, so callers always hold a valid variant while the failure is
    // already recorded.
    return answer ? std::move(*answer) : transport::RpcResponse{response::Error{"no answer"}};
  }

  // A wrong alternative fails with its index printed and returns an empty T, so the test runs on;
  // callers check row counts before indexing.
  template <typename T>
  T ask_for(Node& node, transport::RpcRequest r) {
    transport::RpcResponse answer = ask(node, std::move(r));
    EXPECT_TRUE(std::holds_alternative<T>(answer)) << "variant index " << answer.index();
    return std::holds_alternative<T>(answer) ? std::get<T>(std::move(answer)) : T{};
  }

  // Stays first: the references below are initialised from it in declaration order.
  TestNetwork net;
  Node& a = net.add_node("a");
  Node& t = net.add_node("t", {.transport_enabled = true});
  Node& b = net.add_node("b");
  Connection& at = net.connect(a, t);
  Connection& tb = net.connect(t, b);
};

TEST_F(TransportRpcTest, LearntPathIsListedWithItsInterface) {
  Endpoint& dest = b.add_destination("harness.rpc");
  b.announce(dest);
  net.advance(2s);

  const auto table = ask_for<response::PathTable>(t, request::GetPathTable{});
  ASSERT_EQ(table.rows.size(), 1u);
  EXPECT_EQ(table.rows[0].hash, dest.hash());
  // The interface is the transport node's own end of the link towards the announcing node; the
  // next query must give the same id.
  EXPECT_EQ(table.rows[0].interface_id, tb.interface_on(t));
  const auto id = ask_for<response::IntResult>(t, request::GetNextHopInterfaceId{dest.hash()});
  EXPECT_EQ(id.value, static_cast<int64_t>(tb.interface_on(t)));
  const auto stats = ask_for<response::InterfaceStats>(t, request::GetInterfaceStats{});
  // One interface for each of its two connections.
  EXPECT_EQ(stats.rows.size(), 2u);
  // Here the refusal is the expected alternative, so the type check passes and the text is
  // compared.
  EXPECT_EQ(ask_for<response::Error>(t, request::HaltInterface{4242}).text, "interface 4242 not found");
}

TEST_F(TransportRpcTest, ManifestOfOneNodeIsTakenOverByAnother) {
  Endpoint& dest = b.add_destination("harness.rpc");
  b.announce(dest);
  net.advance(2s);
  // The transport node can resolve this because it heard the announce.
  const auto identity = ask_for<response::HashResult>(t, request::ResolveIdentityHash{dest.hash()}).value;
  ASSERT_TRUE(identity);
  // Uses ask with an ASSERT, so a refused blackhole stops the test before a manifest is built.
  ASSERT_TRUE(std::holds_alternative<response::Ok>(
      ask(t, request::BlackholeIdentity{*identity, std::nullopt, transport::BlackholeReason::Manual, "spam"})));
  const Hash16 publisher = *t.transport_id();
  const auto manifest = ask_for<response::Data>(t, request::BuildBlackholeManifest{publisher});

  // The test hands over the manifest bytes itself. The list holds one identity, hence 1.
  EXPECT_EQ(ask_for<response::IntResult>(a, request::ApplyBlackholeManifest{manifest.bytes, publisher}).value, 1);
  EXPECT_TRUE(ask_for<response::BoolResult>(a, request::IsBlackholed{*identity}).value);
  const auto rows = ask_for<response::BlackholeList>(a, request::GetBlackholedIdentities{}).rows;
  ASSERT_EQ(rows.size(), 1u);
  // The entry names the publisher as its source, not the node that applied it.
  EXPECT_EQ(rows[0].source, publisher);
  EXPECT_EQ(rows[0].reason_label, "spam");
}

}  // namespace transport_rpc_test
}  // namespace rns::harness
