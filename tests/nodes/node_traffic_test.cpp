// A transport node process forwards a traffic source's DATA packets to the sink on its far
// side, every one of them.

#include <string>

#include <gtest/gtest.h>

#include "tests/harness/node_process.hpp"
#include "tests/harness/build_paths.hpp"

namespace node_traffic_test {

using corvanta::harness::field_of;
using corvanta::harness::free_port;
using corvanta::harness::NodeProcess;
using corvanta::harness::tcp_client;
using corvanta::harness::tcp_server;

TEST(NodeTrafficTest, PacedFloodThroughTransportNodeArrivesWhole) {
  const uint16_t port = free_port();
  NodeProcess source(NodeProcess::Program{TOOL_TRAFFIC_SOURCE_PATH},
                     {"--node-port", std::to_string(port), "--packets", "2000", "--rate", "5000"});
  // The source process also runs the sink and reports the sink's port in this line, so it must be
  // up before the node, whose client interface is configured with that port.
  const auto listening = source.wait_for_line({"traffic sink listening"});
  ASSERT_TRUE(listening) << source.log();
  // Packets enter by the server interface on `port` and leave by the client interface to the sink;
  // enable_transport lets the node pass them between the two.
  NodeProcess node("  enable_transport = Yes\n  share_instance = No\n",
                   tcp_server("Source", port) + tcp_client("Sink", std::stoi(field_of(*listening, "port"))));

  const auto done = source.wait_for_line({"traffic flood"});
  ASSERT_TRUE(done) << source.log() << node.log();
  // Both counts come from the source's own line, so one lost packet shows as 1999 received against
  // 2000 sent.
  EXPECT_EQ(field_of(*done, "sent"), "2000");
  EXPECT_EQ(field_of(*done, "received"), "2000");
  EXPECT_EQ(source.wait_exit(), 0) << source.log();
}

}  // namespace node_traffic_test
