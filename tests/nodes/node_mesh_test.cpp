// Transport nodes as an operator runs them, each a corvanta-node process on loopback TCP: a ring
// of twelve, where every announce comes in over two routes and from neighbours passing it on,
// and a hub whose interface settings hold on the connections it accepts.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/loopback_address.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/traffic_source.hpp"

namespace node_mesh_test {

using corvanta::harness::field_of;
using corvanta::harness::free_port;
using corvanta::harness::FramedConnection;
using corvanta::harness::NodeProcess;
using corvanta::harness::tcp_client;
using corvanta::harness::tcp_server;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTransportNode = "  share_instance = No\n  enable_transport = Yes\n";
// The rate rules' events, and the registration of each interface, beside the info lines.
constexpr std::string_view kLogLevel = "info,rns_transport::rate_limit=debug,rns_transport::actor=debug";
// A young interface holds announces of new destinations once three a second arrive, and lets one
// through each 5 s after 15 s: a network of new interfaces would spend minutes on that alone.
constexpr std::string_view kNoIngressHold = "    ingress_control = No\n";

// Until `node` has logged `count` lines holding every one of `parts`, or `deadline` passed.
bool wait_for_count(NodeProcess& node, std::initializer_list<std::string_view> parts, size_t count,
                    Clock::time_point deadline) {
  while (node.count_lines(parts) < count) {
    if (Clock::now() > deadline) return false;
  }
  return true;
}

// Every node of a ring hears every announce of one of them, and counts none of them twice.
class RingTest : public ::testing::Test {
 protected:
  static constexpr size_t kNodes = 12;

  // Node i listens and connects to node i - 1; the last one also to the first, closing the
  // ring. Each starts once the one it connects to listens, so no connection waits for a retry.
  void start_ring() {
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < kNodes; ++i) ports.push_back(free_port());
    for (size_t i = 0; i < kNodes; ++i) {
      std::string interfaces = tcp_server("Ring", ports[i]) + std::string(kNoIngressHold);
      if (i > 0) interfaces += tcp_client("Previous", ports[i - 1]) + std::string(kNoIngressHold);
      if (i == kNodes - 1) interfaces += tcp_client("First", ports[0]) + std::string(kNoIngressHold);
      nodes.push_back(std::make_unique<NodeProcess>(
          std::string(kTransportNode), interfaces,
          std::vector<std::string>{"--announce", "corvanta.mesh.node" + std::to_string(i), "--announce-on-input"},
          std::vector<std::string>{}, kLogLevel));
      ASSERT_TRUE(nodes.back()->wait_for_line({"TCP server listening"})) << nodes.back()->log();
    }
    // Three interfaces each: the listener and two connections, as accepted peers or clients.
    const auto deadline = Clock::now() + 30s;
    for (auto& node : nodes) ASSERT_TRUE(wait_for_count(*node, {"registering interface"}, 3, deadline)) << node->log();
    for (size_t i = 1; i < kNodes; ++i) {
      ASSERT_TRUE(nodes[i]->wait_for_line({"TCP client connected", "name=Previous"})) << nodes[i]->log();
    }
    ASSERT_TRUE(nodes.back()->wait_for_line({"TCP client connected", "name=First"})) << nodes.back()->log();
  }

  // Node `i` announces its destination; returns the destination's hash.
  std::string announce(size_t i) {
    const size_t before = nodes[i]->count_lines({"test destination announced"});
    EXPECT_TRUE(nodes[i]->write_line("announce"));
    EXPECT_TRUE(wait_for_count(*nodes[i], {"test destination announced"}, before + 1, Clock::now() + 10s))
        << nodes[i]->log();
    const auto line = nodes[i]->wait_for_line({"test destination announced"}, 0ms);
    return line ? field_of(*line, "dest") : std::string();
  }

  // The announces of `dest` node `j` has learnt from (path responses aside).
  size_t heard(size_t j, const std::string& dest) {
    return nodes[j]->count_lines({"announce received", "dest=" + dest, "path_response=false"});
  }

  // Hops between two nodes of the ring the short way round.
  static size_t distance(size_t a, size_t b) {
    const size_t d = a > b ? a - b : b - a;
    return std::min(d, kNodes - d);
  }

  std::vector<std::unique_ptr<NodeProcess>> nodes;
};

TEST_F(RingTest, EveryAnnounceReachesEveryNodeAndIsCountedOnce) {
  start_ring();
  if (HasFatalFailure()) return;

  // Each node announces once; every node then knows every other.
  std::vector<std::string> dests;
  for (size_t i = 0; i < kNodes; ++i) dests.push_back(announce(i));
  auto deadline = Clock::now() + 40s;
  for (size_t j = 0; j < kNodes; ++j) {
    for (size_t i = 0; i < kNodes; ++i) {
      if (i == j) continue;
      while (heard(j, dests[i]) < 1 && Clock::now() < deadline) {
      }
      ASSERT_EQ(heard(j, dests[i]), 1u) << "node " << j << " never heard node " << i << "\n" << nodes[j]->log();
    }
  }

  // Node 0 announces four times more, each once the one before has reached every node: far
  // apart enough that the general recorder measures less than one a second, and within the
  // hour the default per-interface target asks between two announces, whose grace of five
  // lets each through. A 20 s spacing would meet exactly the same rules, only slower.
  constexpr size_t kAnnounces = 5;
  for (size_t k = 2; k <= kAnnounces; ++k) {
    ASSERT_EQ(announce(0), dests[0]);
    deadline = Clock::now() + 30s;
    for (size_t j = 1; j < kNodes; ++j) {
      while (heard(j, dests[0]) < k && Clock::now() < deadline) {
      }
      ASSERT_EQ(heard(j, dests[0]), k) << "announce " << k << " of node 0 missed node " << j << "\n"
                                       << nodes[j]->log();
    }
  }
  // Those five or six hops away heard each of them over as many hops.
  for (size_t j = 1; j < kNodes; ++j) {
    if (distance(0, j) < 5) continue;
    SCOPED_TRACE("node " + std::to_string(j));
    size_t far = 0;
    while (auto line = nodes[j]->next_line(0ms)) {
      if (line->find("announce received") == std::string::npos || line->find("dest=" + dests[0]) == std::string::npos ||
          line->find("path_response=false") == std::string::npos)
        continue;
      EXPECT_GE(std::stoi(field_of(*line, "hops")), 5) << *line;
      ++far;
    }
    EXPECT_EQ(far, kAnnounces);
  }

  // Copies of one emission counted as many announces would have shown here.
  for (size_t j = 0; j < kNodes; ++j) {
    EXPECT_EQ(nodes[j]->count_lines({"rate limit violation detected"}), 0u) << nodes[j]->log();
    EXPECT_EQ(nodes[j]->count_lines({"rate limit penalty applied"}), 0u) << nodes[j]->log();
  }
}

// A raw peer of a hub: connects to its server and reads what the hub sends, framed in HDLC.
class HubPeer {
 public:
  bool connect(uint16_t port) {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = rns::harness::loopback_address(port);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        connection_.start(fd, [this](base::ByteSpan frame) { on_frame(frame); });
        return true;
      }
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(50ms);  // the hub is still starting
    }
    return false;
  }
  bool send(base::ByteSpan packet) const { return connection_.send_packet(packet); }

  // Announces of `watched` destinations are timed as they come.
  void watch(std::set<base::Hash16> watched) {
    std::lock_guard lock(mutex_);
    watched_ = std::move(watched);
  }
  struct Arrival {
    Clock::time_point at;
    size_t bytes;
  };
  std::vector<Arrival> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  void on_frame(base::ByteSpan frame) {
    auto parsed = rns::wire::parse_packet_header(frame);
    if (!parsed || parsed->header.packet_type != rns::wire::PacketType::ANNOUNCE) return;
    std::lock_guard lock(mutex_);
    if (watched_.contains(parsed->header.dest_hash)) arrivals_.push_back({Clock::now(), frame.size()});
  }

  mutable std::mutex mutex_;
  std::set<base::Hash16> watched_;      // guarded by mutex_
  std::vector<HubPeer::Arrival> arrivals_;  // guarded by mutex_
  FramedConnection connection_;         // last: its reader stops before the rest goes
};

// An operator who sets a hub's bitrate and announce cap limits the announces it passes on to
// each of its clients to that share of that rate.
TEST(NodeHubTest, HubsBitrateAndAnnounceCapHoldOnItsAcceptedConnections) {
  constexpr double kBitrate = 8000;
  constexpr double kCapPercent = 10;
  constexpr double kAnnounceBits = kBitrate * kCapPercent / 100;  // a second
  const uint16_t port = free_port();
  NodeProcess hub(std::string(kTransportNode),
                  tcp_server("Hub", port) + "    bitrate = 8000\n    announce_cap = 10\n" + std::string(kNoIngressHold),
                  {}, {}, kLogLevel);
  HubPeer feeder;
  HubPeer listener;
  ASSERT_TRUE(feeder.connect(port)) << hub.log();
  ASSERT_TRUE(listener.connect(port)) << hub.log();
  ASSERT_TRUE(wait_for_count(hub, {"registering interface"}, 3, Clock::now() + 30s)) << hub.log();

  // More announces than the hub may pass on in the time measured.
  constexpr size_t kDestinations = 12;
  std::set<base::Hash16> sent;
  std::vector<base::ByteVec> packets;
  for (size_t i = 0; i < kDestinations; ++i) {
    auto identity = rns::identity::identity_generate();
    auto destination = rns::identity::Destination::create(identity, "corvanta.hub.client");
    auto packet = rns::identity::destination_announce(destination, identity, false, std::nullopt, base::now_timestamp());
    ASSERT_TRUE(packet.has_value());
    sent.insert(destination.hash);
    packets.push_back(std::move(*packet));
  }
  listener.watch(sent);
  for (const auto& packet : packets) ASSERT_TRUE(feeder.send(packet));

  constexpr size_t kMeasured = 6;
  const auto deadline = Clock::now() + 40s;
  while (listener.arrivals().size() < kMeasured && Clock::now() < deadline) {
    hub.count_lines({});  // keeps the hub's output flowing while it paces
  }
  const auto arrivals = listener.arrivals();
  ASSERT_GE(arrivals.size(), kMeasured) << hub.log();
  // The first announce may go at once; each one after it waits for its share of the airtime.
  double bits = 0;
  for (size_t i = 1; i < kMeasured; ++i) bits += 8.0 * static_cast<double>(arrivals[i].bytes);
  const double seconds = std::chrono::duration<double>(arrivals[kMeasured - 1].at - arrivals[0].at).count();
  ASSERT_GT(seconds, 0.0);
  const double rate = bits / seconds;
  EXPECT_LE(rate, kAnnounceBits * 1.1) << "announce bits per second at a client of the hub";
  EXPECT_GE(rate, kAnnounceBits * 0.5) << "announce bits per second at a client of the hub";
}

// A chain of four transport nodes whose links count as established, and a flood of new names
// (one key pair) let in at its first node by an edge listener without ingress control, which
// passes them on at the announce queue's pace. Each neighbour lets new destinations in at its
// own pace, so the node three hops away learns a few of them, and the destinations it already
// knows keep coming in.
TEST(NodeFloodTest, AFloodAcrossAnEstablishedMeshReachesTheFarNodeOnlyAtItsNeighboursPace) {
  constexpr size_t kNodes = 4;
  constexpr size_t kFlood = 300;
  constexpr std::string_view kEstablished = "    ic_new_time = 0\n";
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < kNodes; ++i) ports.push_back(free_port());
  const uint16_t edge_port = free_port();
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  for (size_t i = 0; i < kNodes; ++i) {
    std::string interfaces = tcp_server("Mesh", ports[i]) + std::string(kEstablished);
    if (i > 0) interfaces += tcp_client("Previous", ports[i - 1]) + std::string(kEstablished);
    if (i == 0) interfaces += tcp_server("Edge", edge_port) + std::string(kNoIngressHold);
    nodes.push_back(std::make_unique<NodeProcess>(
        std::string(kTransportNode), interfaces,
        std::vector<std::string>{"--announce", "corvanta.flood.real" + std::to_string(i), "--announce-on-input"},
        std::vector<std::string>{}, "info,rns_transport::actor=debug,rns_transport::actor::inbound=debug"));
    ASSERT_TRUE(nodes.back()->wait_for_line({"TCP server listening"})) << nodes.back()->log();
  }
  for (size_t i = 1; i < kNodes; ++i) {
    ASSERT_TRUE(nodes[i]->wait_for_line({"TCP client connected", "name=Previous"})) << nodes[i]->log();
  }
  auto announce = [&](size_t i) {
    const size_t before = nodes[i]->count_lines({"test destination announced"});
    EXPECT_TRUE(nodes[i]->write_line("announce"));
    EXPECT_TRUE(wait_for_count(*nodes[i], {"test destination announced"}, before + 1, Clock::now() + 10s));
    const auto line = nodes[i]->wait_for_line({"test destination announced"}, 0ms);
    return line ? field_of(*line, "dest") : std::string();
  };
  auto learnt = [&](size_t j, const std::string& dest) {
    return nodes[j]->count_lines({"announce received", "dest=" + dest, "path_response=false"});
  };
  // The far node knows the real destinations of the three before it.
  std::vector<std::string> real;
  for (size_t i = 0; i + 1 < kNodes; ++i) real.push_back(announce(i));
  auto deadline = Clock::now() + 20s;
  for (const auto& dest : real) {
    while (learnt(kNodes - 1, dest) < 1 && Clock::now() < deadline) {
    }
    ASSERT_EQ(learnt(kNodes - 1, dest), 1u) << nodes[kNodes - 1]->log();
  }

  HubPeer flooder;
  ASSERT_TRUE(flooder.connect(edge_port)) << nodes[0]->log();
  ASSERT_TRUE(wait_for_count(*nodes[0], {"registering interface"}, 4, Clock::now() + 30s)) << nodes[0]->log();
  const auto key_pair = rns::identity::identity_generate();
  std::set<std::string> flood;
  for (size_t i = 0; i < kFlood; ++i) {
    auto destination = rns::identity::Destination::create(key_pair, "corvanta.flood.n" + std::to_string(i));
    auto packet = rns::identity::destination_announce(destination, key_pair, false, std::nullopt, base::now_timestamp());
    ASSERT_TRUE(packet.has_value());
    flood.insert(base::to_hex(destination.hash));
    ASSERT_TRUE(flooder.send(*packet));
  }
  ASSERT_TRUE(wait_for_count(*nodes[0], {"announce received"}, kFlood + real.size() - 1, Clock::now() + 30s))
      << nodes[0]->log();

  // The first neighbour holds most of the stream; meanwhile the real destinations announce
  // again and reach the far node.
  ASSERT_TRUE(wait_for_count(*nodes[1], {"announce held by ingress controller"}, 100, Clock::now() + 60s))
      << nodes[1]->log();
  for (size_t i = 0; i + 1 < kNodes; ++i) announce(i);
  deadline = Clock::now() + 20s;
  for (const auto& dest : real) {
    while (learnt(kNodes - 1, dest) < 2 && Clock::now() < deadline) {
    }
    EXPECT_EQ(learnt(kNodes - 1, dest), 2u) << "a known destination is never held\n" << nodes[kNodes - 1]->log();
  }
  // At the announce queue's pace the stream would have brought the far node well over 100 by now.
  size_t far_flood = 0;
  while (auto line = nodes[kNodes - 1]->next_line(0ms)) {
    if (line->find("announce received") != std::string::npos && flood.contains(field_of(*line, "dest"))) {
      ++far_flood;
    }
  }
  EXPECT_LE(far_flood, 80u);
  for (auto& node : nodes) EXPECT_EQ(node->count_lines({"rate limit penalty applied"}), 0u) << node->log();
}

}  // namespace node_mesh_test
