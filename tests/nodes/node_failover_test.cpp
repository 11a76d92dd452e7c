// Transport nodes that lose a node on the way or are killed themselves, as corvanta-node
// processes on loopback TCP in their default interface modes: a node killed with SIGKILL comes
// back knowing the paths it had saved, a mesh with two routes carries a queue of messages on
// over the second one when the first route's transport node is killed, and so does a ring whose
// hub had accepted the killed relay's connection.

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <functional>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-identity/identity_file.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/restart_hub.hpp"

namespace node_failover_test {

namespace harness = corvanta::harness;
using harness::field_of;
using harness::NodeProcess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTransportNode = harness::kStandaloneTransportNode;
constexpr std::string_view kAlone = harness::kStandaloneNode;

// A node asked for the path of a destination it learnt, then killed once it has saved its
// routing state and started again on its folder: it answers the request from what it saved,
// with no announce of the destination since.
TEST(NodeRestart, ANodeKilledAfterSavingItsPathsAnswersRequestsForThemWhenItIsBack) {
  const uint16_t far_port = harness::free_port();
  const uint16_t node_port = harness::free_port();
  NodeProcess far(std::string(kAlone), harness::tcp_server("Far", far_port),
                  {"--announce", "corvanta.test.restart", "--announce-on-input"});
  ASSERT_TRUE(far.wait_for_line({"TCP server listening"})) << far.log();

  base::TempDir dir("node_restart_test");
  std::ofstream(dir.path() / "config") << "[reticulum]\n"
                                       << kTransportNode << "\n[interfaces]\n"
                                       << harness::tcp_client("Far", far_port) << harness::tcp_server("Near", node_port);
  const std::vector<std::string> args = {"--config", dir.path().string()};
  constexpr std::string_view kLevel = "info,rns_transport::actor::persistence=debug";
  auto node = std::make_unique<NodeProcess>(args, kLevel);
  ASSERT_TRUE(node->wait_for_line({"TCP client connected", "name=Far"})) << node->log();

  // The first save comes at once; the one after it only with the period.
  ASSERT_TRUE(node->wait_for_line({"flushed routing state"})) << node->log();
  const size_t announced_before = far.count_lines({"test destination announced"});
  ASSERT_TRUE(far.write_line("announce"));
  std::string dest;
  for (const auto deadline = Clock::now() + 10s; dest.empty() && Clock::now() < deadline;) {
    if (far.count_lines({"test destination announced"}) > announced_before) {
      dest = field_of(*far.wait_for_line({"test destination announced"}, 0ms), "dest");
    }
  }
  ASSERT_FALSE(dest.empty()) << far.log();
  // The periodic save with the path in it; then killed, with no save at exit.
  ASSERT_TRUE(node->wait_for_line({"flushed routing state", "paths=1"}, 60s)) << node->log();
  node->signal(SIGKILL);
  (void)node->wait_exit();

  node = std::make_unique<NodeProcess>(args, kLevel);
  ASSERT_TRUE(node->wait_for_line({"TCP client connected", "name=Far"})) << node->log();
  NodeProcess asker(std::string(kAlone), harness::tcp_client("Near", node_port), {"--request-path", dest});
  EXPECT_TRUE(asker.wait_for_line({"path found", "dest=" + dest})) << asker.log() << node->log();
  EXPECT_EQ(far.count_lines({"test destination announced"}), announced_before + 1) << "no announce since";
}

// Transport nodes on loopback TCP, each with a server "Mesh" and TCP clients "To<i>" of the
// servers it names, every interface in its default mode; messenger runtimes on two of them.
class NodeMesh : public ::testing::Test {
 protected:
  // Starts `count` nodes in the order given (servers before their clients), each with the
  // servers it connects to.
  void start_nodes(size_t count, const std::vector<std::pair<size_t, std::vector<size_t>>>& order) {
    ports.resize(count);
    nodes.resize(count);
    learnt.resize(count);
    for (size_t i = 0; i < count; ++i) ports[i] = harness::free_port();
    for (const auto& [i, servers] : order) {
      std::string interfaces = harness::tcp_server("Mesh", ports[i]) + std::string(kNoIngressHold);
      for (size_t server : servers) {
        interfaces += harness::tcp_client("To" + std::to_string(server), ports[server]) + std::string(kNoIngressHold);
      }
      nodes[i] = std::make_unique<NodeProcess>(std::string(kTransportNode), interfaces, std::vector<std::string>{},
                                               std::vector<std::string>{}, kLogLevel);
      ASSERT_TRUE(nodes[i]->wait_for_line({"TCP server listening"})) << nodes[i]->log();
      for (size_t server : servers) {
        ASSERT_TRUE(nodes[i]->wait_for_line({"TCP client connected", "name=To" + std::to_string(server)}))
            << nodes[i]->log();
      }
    }
  }

  // Starts runtime A on node `at_a` and B on node `at_b` and waits until both are ready.
  void start_runtimes(size_t at_a, size_t at_b) {
    a.emplace(TOOL_RUNTIME_NODE_PATH, "a", ports[at_a]);
    b.emplace(TOOL_RUNTIME_NODE_PATH, "b", ports[at_b]);
    a->start();
    b->start();
    ASSERT_TRUE(pump_until([&] { return a->ready && b->ready; }, 60s)) << a->log_tail() << b->log_tail();
  }

  // Reads what every process printed; keeps the nodes' "path learned" lines.
  void pump() {
    (void)a->pump(2ms);
    (void)b->pump();
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (!nodes[i]) continue;
      while (auto line = nodes[i]->next_line(0ms)) {
        if (line->find("path learned from announce") != std::string::npos) learnt[i].push_back(*line);
      }
    }
  }
  bool pump_until(const std::function<bool()>& done, Clock::duration limit) {
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      pump();
      if (done()) return true;
    }
    return false;
  }

  // The last path node `i` learnt to `dest`; empty when none.
  std::string last_path(size_t i, const std::string& dest) const {
    for (auto it = learnt[i].rbegin(); it != learnt[i].rend(); ++it) {
      if (it->find("dest=" + dest) != std::string::npos) return *it;
    }
    return {};
  }

  // The transport id node `i` goes by: the hash of the identity its instance keeps in its
  // storage folder.
  std::string transport_id(size_t i) const {
    auto identity = rns::identity::load_identity_file(nodes[i]->dir() / "storage" / "transport_identity");
    return identity ? base::to_hex(identity->hash()) : std::string();
  }

  // Until node `i` has learnt `dest` from node `via`: the copy that comes first is the
  // network's random delays, and when another came first (or none came) the destination
  // announces again.
  void learn_routes(const std::string& dest, const std::vector<std::pair<size_t, size_t>>& via) {
    const auto learnt_via = [&](const std::pair<size_t, size_t>& v) {
      return field_of(last_path(v.first, dest), "next_hop") == transport_id(v.second);
    };
    const auto heard = [&](const std::pair<size_t, size_t>& v) { return !last_path(v.first, dest).empty(); };
    for (int emission = 0; emission < 6; ++emission) {
      (void)pump_until([&] { return std::all_of(via.begin(), via.end(), heard); }, 15s);
      if (std::all_of(via.begin(), via.end(), learnt_via)) return;
      for (const auto& v : via) learnt[v.first].clear();
      b->run_command("trigger_announce");
    }
    FAIL() << "the nodes never learnt the routes wanted\n" << b->log_tail();
  }

  // No ingress hold, so that the runtimes' first announces on new interfaces are not held back;
  // the interface modes stay the default.
  static constexpr std::string_view kNoIngressHold = "    ingress_control = No\n";
  static constexpr std::string_view kLogLevel = "info,rns_transport::actor::inbound=debug";

  std::vector<uint16_t> ports;
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  std::vector<std::vector<std::string>> learnt;
  std::optional<corvanta::harness::ToolRuntime> a, b;
};

// Six transport nodes: A reaches D over B1 and B2 and over C1 and C2, A's interfaces to B1 and C1
// being TCP clients.
class TwoRoutes : public NodeMesh {
 protected:
  enum : size_t { kA, kB1, kB2, kC1, kC2, kD, kNodes };

  void start() {
    // Towards D first, so that every client finds its server listening.
    start_nodes(kNodes, {{kD, {}}, {kB2, {kD}}, {kC2, {kD}}, {kB1, {kB2}}, {kC1, {kC2}}, {kA, {kB1, kC1}}});
    if (HasFatalFailure()) return;
    start_runtimes(kA, kD);
  }
};

TEST_F(TwoRoutes, QueuedMessagesGoOnOverTheSecondRouteWhenTheFirstRoutesNodeIsKilled) {
  constexpr size_t kMessages = 20;
  constexpr size_t kBeforeKill = 5;
  start();
  if (HasFatalFailure()) return;
  const std::string dest = b->delivery_hex();

  // A's path, and the other route's first node's own path: the destination's announce reached
  // that node over its own route (3 hops), not back through A. Which copy comes first is the
  // network's random delays: when it came through A, the destination announces again.
  size_t first = 0, second = 0;
  for (int emission = 0;; ++emission) {
    ASSERT_LT(emission, 4) << "the second route's first node never heard D over its own route";
    ASSERT_TRUE(pump_until([&] {
      return !last_path(kA, dest).empty() && !last_path(kB1, dest).empty() && !last_path(kC1, dest).empty();
    }, 60s)) << "A: " << last_path(kA, dest) << "\nB1: " << last_path(kB1, dest) << "\nC1: " << last_path(kC1, dest);
    const std::string next_hop = field_of(last_path(kA, dest), "next_hop");
    ASSERT_TRUE(next_hop == transport_id(kB1) || next_hop == transport_id(kC1)) << last_path(kA, dest);
    first = next_hop == transport_id(kB1) ? kB1 : kC1;
    second = first == kB1 ? kC1 : kB1;
    if (field_of(last_path(second, dest), "hops") == "3") break;
    for (size_t i : {kA, kB1, kC1}) learnt[i].clear();
    b->run_command("trigger_announce");
  }

  a->send_many(dest, kMessages, "m");
  ASSERT_TRUE(pump_until([&] { return a->delivered.size() >= kBeforeKill; }, 90s)) << a->log_tail();
  nodes[first]->signal(SIGKILL);
  const bool ended = pump_until([&] { return a->delivered.size() + a->failed.size() >= kMessages; }, 180s);
  EXPECT_TRUE(ended) << a->log_tail();
  EXPECT_EQ(a->failed.size(), 0u) << a->log_tail();
  EXPECT_EQ(a->delivered.size(), kMessages) << a->log_tail();
  (void)a->quit();
  (void)b->quit();
}


// A ring of six transport nodes, each a TCP client of the one before it (and node 5 of node 0
// too): runtime A on node 0, B on node 2. The relay between them, node 1, is killed with
// messages queued; node 0, which accepted its connection, asks the long way round for B at
// once, and A's next link to B goes over it.
class Ring : public NodeMesh {
 protected:
  enum : size_t { kNodes = 6 };
};

TEST_F(Ring, AHubThatAcceptedTheDeadRelaysConnectionFailsOverToTheLongWayRound) {
  constexpr size_t kMessages = 50;
  constexpr size_t kBeforeKill = 10;
  constexpr std::string_view kReopened = "sending again on a new link";
  start_nodes(kNodes, {{0, {}}, {1, {0}}, {2, {1}}, {3, {2}}, {4, {3}}, {5, {4, 0}}});
  if (HasFatalFailure()) return;
  start_runtimes(0, 2);
  if (HasFatalFailure()) return;
  const std::string dest = b->delivery_hex();
  // Node 0 over the relay; node 5, halfway round either way, over node 4, so that the long
  // way is one it can answer for.
  learn_routes(dest, {{0, 1}, {5, 4}});
  if (HasFatalFailure()) return;
  a->watched[std::string(kReopened)];

  a->send_many(dest, kMessages, "m");
  ASSERT_TRUE(pump_until([&] { return a->delivered.size() >= kBeforeKill; }, 60s)) << a->log_tail();
  nodes[1]->signal(SIGKILL);
  const int64_t killed_at = harness::monotonic_us();
  learnt[0].clear();
  EXPECT_TRUE(pump_until([&] { return field_of(last_path(0, dest), "next_hop") == transport_id(5); }, 5s))
      << "node 0 found the long way round within 5 s\n" << nodes[0]->log();

  const bool ended = pump_until([&] { return a->delivered.size() + a->failed.size() >= kMessages; }, 90s);
  EXPECT_TRUE(ended) << a->log_tail();
  EXPECT_EQ(a->failed.size(), 0u) << a->log_tail();
  EXPECT_EQ(a->delivered.size(), kMessages) << a->log_tail();
  // The message in flight waits out A's proof wait on the dead link, a few seconds on a link as
  // fast as this; the link that takes over is established over the new path at once, and the
  // queue follows it.
  std::optional<int64_t> first_after;
  for (const auto& [id, stamp] : a->delivered) {
    if (stamp > killed_at && (!first_after || stamp < *first_after)) first_after = stamp;
  }
  const auto& reopened = a->watched[std::string(kReopened)];
  ASSERT_TRUE(first_after) << a->log_tail();
  ASSERT_FALSE(reopened.empty()) << a->log_tail();
  std::cout << "[ ring ] first delivery " << (*first_after - killed_at) / 1000 << " ms after the kill, "
            << (*first_after - reopened.front()) / 1000 << " ms after the new link\n";
  EXPECT_LE(*first_after - reopened.front(), 5'000'000) << a->log_tail();
  EXPECT_LE(*first_after - killed_at, 15'000'000) << a->log_tail();
  (void)a->quit();
  (void)b->quit();
}

}  // namespace node_failover_test
