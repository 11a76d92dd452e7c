// Messenger runtimes on the nodes of the in-process network: the runtime's destinations are
// its node's, and a runtime that stops leaves the node and its links to the others running.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>
#include <shared_mutex>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/oneshot.hpp"
#include "corvanta-runtime/announce/app_data.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/events.hpp"
#include "rns-transport/interface_handle.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/runtime_on_node.hpp"

namespace runtime_on_node_test {
namespace {

using corvanta::harness::NodeRuntime;
using rns::harness::InterfaceOptions;
using rns::harness::Node;
using rns::harness::TestNetwork;

// T passes requests for unknown paths on only from its gateway interfaces.
const InterfaceOptions kGateway{.mode = rns::transport::InterfaceMode::Gateway};

// The capability names of the first path response `announces` holds for `destination`.
std::optional<std::vector<std::string_view>> capabilities_heard(base::Receiver<rns::transport::ReceivedAnnounce>& announces,
                                                                const base::Hash16& destination, base::ByteVec& keep) {
  while (auto heard = announces.try_recv()) {
    if (heard->destination_hash != destination || !heard->app_data) continue;
    keep = *heard->app_data;
    return corvanta::runtime::parse_app_capabilities(keep);
  }
  return std::nullopt;
}

// Asks `node` for a path to `destination` (a request, then the 15 s wait).
std::optional<bool> ask_path(TestNetwork& net, Node& node, const base::Hash16& destination) {
  node.send(rns::transport::cmd::RequestPath{destination});
  auto reply = node.await_path(destination);
  std::optional<bool> known;
  corvanta::harness::drive_network(net, [&] {
    if (auto answer = reply.try_recv()) known = *answer;
    return known.has_value();
  });
  return known;
}

TEST(RuntimeOnNode, DeliveryDestinationAnswersPathRequestsAcrossTheNetworkAndSurvivesARestart) {
  TestNetwork net;
  auto& a = net.add_node("a");
  auto& t = net.add_node("t", {.transport_enabled = true});
  auto& b = net.add_node("b");
  auto& c = net.add_node("c");
  net.connect(a, t, {}, kGateway);
  net.connect(c, b);
  net.connect(t, b);
  NodeRuntime rb(net, b);
  rb.start();
  ASSERT_EQ(corvanta::runtime::system_status(rb.state()), "ready");
  // The path response carries the capability block as the setting stands now.
  rb.state().announce_corvanta_usage = false;
  auto responses_at_a = a.watch_announces("lxmf.delivery", true);
  EXPECT_EQ(ask_path(net, a, rb.delivery_hash()), true);
  base::ByteVec app_data;
  auto names = capabilities_heard(responses_at_a, rb.delivery_hash(), app_data);
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());

  // The stop leaves b's interfaces: what b announces afterwards still reaches a.
  rb.shutdown();
  EXPECT_EQ(corvanta::runtime::system_status(rb.state()), "stopped");
  ASSERT_TRUE(b.running());
  auto announces = a.watch_announces();
  auto& endpoint = b.add_destination("harness.after");
  b.announce(endpoint);
  EXPECT_TRUE(corvanta::harness::drive_network(net, [&] { return announces.try_recv().has_value(); }));

  // Started again on the same node, it answers a neighbour that never asked before.
  rb.start();
  EXPECT_EQ(corvanta::runtime::system_status(rb.state()), "ready");
  rb.state().announce_corvanta_usage = true;
  auto responses_at_c = c.watch_announces("lxmf.delivery", true);
  EXPECT_EQ(ask_path(net, c, rb.delivery_hash()), true);
  names = capabilities_heard(responses_at_c, rb.delivery_hash(), app_data);
  ASSERT_TRUE(names.has_value());
  EXPECT_FALSE(names->empty());
}

}  // namespace
}  // namespace runtime_on_node_test
