// Transport nodes that lose a node on the way or are killed themselves, as corvanta-node
// processes on loopback TCP in their default interface modes: a node killed with SIGKILL comes
// back knowing the paths it had saved, and a mesh with two routes carries a queue of messages
// on over the second one when the first route's transport node is killed.

#include <csignal>
#include <chrono>
#include <cstdint>
#include <functional>
#include <fstream>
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

// Six transport nodes: A reaches D over B1 and B2 and over C1 and C2, A's interfaces to B1 and C1
// being TCP clients, every interface in its default mode. Messenger runtimes on A and D.
class TwoRoutes : public ::testing::Test {
 protected:
  enum : size_t { kA, kB1, kB2, kC1, kC2, kD, kNodes };

  void start_nodes() {
    for (size_t i = 0; i < kNodes; ++i) ports[i] = harness::free_port();
    // Towards D first, so that every client finds its server listening.
    const std::pair<size_t, std::vector<size_t>> order[] = {
        {kD, {}}, {kB2, {kD}}, {kC2, {kD}}, {kB1, {kB2}}, {kC1, {kC2}}, {kA, {kB1, kC1}}};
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

  // Reads what every process printed; keeps the nodes' "path learned" lines.
  void pump() {
    (void)a->pump(2ms);
    (void)b->pump();
    for (size_t i = 0; i < kNodes; ++i) {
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

  // No ingress hold, so that the runtimes' first announces on new interfaces are not held back;
  // the interface modes stay the default.
  static constexpr std::string_view kNoIngressHold = "    ingress_control = No\n";
  static constexpr std::string_view kLogLevel = "info,rns_transport::actor::inbound=debug";

  uint16_t ports[kNodes] = {};
  std::unique_ptr<NodeProcess> nodes[kNodes];
  std::vector<std::string> learnt[kNodes];
  std::optional<corvanta::harness::ToolRuntime> a, b;
};

TEST_F(TwoRoutes, QueuedMessagesGoOnOverTheSecondRouteWhenTheFirstRoutesNodeIsKilled) {
  constexpr size_t kMessages = 20;
  constexpr size_t kBeforeKill = 5;
  start_nodes();
  if (HasFatalFailure()) return;
  a.emplace(TOOL_RUNTIME_NODE_PATH, "a", ports[kA]);
  b.emplace(TOOL_RUNTIME_NODE_PATH, "b", ports[kD]);
  a->start();
  b->start();
  ASSERT_TRUE(pump_until([&] { return a->ready && b->ready; }, 60s)) << a->log_tail() << b->log_tail();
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

}  // namespace node_failover_test
