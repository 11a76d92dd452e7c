// A hub between honest clients and one hostile host: a corvanta-node with transport on, eight
// real clients each connecting from a loopback address of its own, and fifty sessions from
// one other address announcing two fresh, validly signed names a second each, with the hop
// count the clients' announces have, and asking for paths a hundred times a second, most of
// them for the clients' destinations and two a second for one client's. Every client's fresh
// announce reaches every other client through the hub, and every client's path request is
// answered, in a few seconds.

#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/fair_flood.hpp"
#include "tests/harness/node_process.hpp"

namespace node_fair_queues_test {

namespace harness = corvanta::harness;
using harness::percentile;

TEST(NodeFairQueuesTest, OneHostsSessionsDelayNoClientsAnnounceOrPathAnswer) {
  const uint16_t port = harness::free_port();
  harness::NodeProcess hub(std::string(harness::kStandaloneTransportNode), harness::tcp_server("Hub", port));
  const harness::FairFloodSettings settings;  // eight clients beside fifty sessions of one host
  const auto result = harness::run_fair_flood(port, hub, settings);
  ASSERT_TRUE(result.completed) << hub.log();
  const size_t pairs = settings.clients * (settings.clients - 1);
  EXPECT_EQ(result.unheard, 0u) << "of " << pairs << " fresh announces\n" << hub.log();
  EXPECT_EQ(result.unanswered, 0u) << "of " << result.answer_ms.size() + result.unanswered << " path requests\n"
                                   << hub.log();
  std::cout << result.flooded << " flood announces and " << result.requested
            << " path requests; clients' announces heard p50 " << percentile(result.heard_ms, 0.5) << " ms, p90 "
            << percentile(result.heard_ms, 0.9) << " ms; their path answers p50 " << percentile(result.answer_ms, 0.5)
            << " ms, p99 " << percentile(result.answer_ms, 0.99) << " ms\n";
}

}  // namespace node_fair_queues_test
