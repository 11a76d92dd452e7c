// A neighbour on an established interface streaming new names into a corvanta-node, which
// passes what it learns on to a second node, and a newcomer behind the neighbour announcing
// once: both nodes know the newcomer within 30 s of its announce, whether the stream is one
// identity naming destination after destination or a fresh key pair per name, one or ten a
// second, and whether the neighbour asks for each name's path just before announcing it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/flood_sessions.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/traffic_source.hpp"

namespace node_ingress_test {

using corvanta::harness::connect_session;
using corvanta::harness::FramedConnection;
using corvanta::harness::free_port;
using corvanta::harness::NodeProcess;
using corvanta::harness::path_request_packet;
using corvanta::harness::tcp_client;
using corvanta::harness::tcp_server;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTransportNode = "  share_instance = No\n  enable_transport = Yes\n";
constexpr auto kNewcomerLimit = 30s;

struct Case {
  const char* name;
  double per_second;
  bool fresh_key_pairs;
  bool path_requests;  // one before each name, on an interface that passes unknown requests on
  size_t names_before_newcomer;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

// `packet` as passed on by the node `transport_id`, `hops` away.
base::ByteVec relayed(base::ByteSpan packet, const base::Hash16& transport_id, uint8_t hops) {
  auto parsed = rns::wire::parse_packet_header(packet);
  rns::wire::PacketHeader header = parsed->header;
  header.header_type = rns::wire::HeaderType::Header2;
  header.transport_type = rns::wire::TransportType::TRANSPORT;
  header.transport_id = transport_id;
  header.hops = hops;
  base::ByteVec out = rns::wire::pack_packet_header(header);
  base::append(out, packet.subspan(parsed->header_len));
  return out;
}

// The neighbour's stream: signed announces of new destinations, each of its own key pair or
// all of one.
class Stream {
 public:
  explicit Stream(bool fresh_key_pairs) : fresh_(fresh_key_pairs) {}

  // The next name's destination and announce.
  std::pair<base::Hash16, base::ByteVec> next() {
    if (fresh_) identity_ = rns::identity::identity_generate();
    auto destination = rns::identity::Destination::create(identity_, "corvanta.stream.n" + std::to_string(count_++));
    return {destination.hash, corvanta::harness::announce_now(destination, identity_)};
  }

 private:
  bool fresh_;
  rns::identity::Identity identity_ = rns::identity::identity_generate();
  size_t count_ = 0;
};

class NodeIngressTest : public ::testing::TestWithParam<Case> {
 protected:
  // Node B listens for the neighbour and for node C, which connects to it.
  void start(bool discovery_interface) {
    const uint16_t port = free_port();
    std::string link = tcp_server("Link", port) + "    ic_new_time = 0\n";  // established
    if (discovery_interface) link += "    interface_mode = gateway\n";
    // The registration of each interface beside the info lines.
    b = std::make_unique<NodeProcess>(std::string(kTransportNode), link,
                                      std::vector<std::string>{"--announce", "corvanta.ingress.b", "--announce-on-input"},
                                      std::vector<std::string>{}, "info,rns_transport::actor=debug");
    ASSERT_TRUE(b->wait_for_line({"TCP server listening"})) << b->log();
    c = std::make_unique<NodeProcess>(std::string(kTransportNode), tcp_client("Upstream", port),
                                      std::vector<std::string>{"--announce", "corvanta.ingress.c", "--announce-on-input"});
    ASSERT_TRUE(c->wait_for_line({"TCP client connected", "name=Upstream"})) << c->log();
    neighbour = connect_session(port, [](base::ByteSpan) {});
    ASSERT_TRUE(neighbour) << b->log();
    // The listener and the two connections it accepted.
    const auto deadline = Clock::now() + 30s;
    while (b->count_lines({"registering interface"}) < 3) {
      ASSERT_LT(Clock::now(), deadline) << b->log();
    }
  }

  static size_t heard(NodeProcess& node, const std::string& dest) {
    return node.count_lines_now({"announce received", "dest=" + dest});
  }

  std::unique_ptr<NodeProcess> b;
  std::unique_ptr<NodeProcess> c;
  std::unique_ptr<FramedConnection> neighbour;
};

TEST_P(NodeIngressTest, ANewcomerBehindAStreamOfNewNamesIsKnownEverywhereWithin30s) {
  const Case& param = GetParam();
  start(param.path_requests);
  if (HasFatalFailure()) return;

  Stream stream(param.fresh_key_pairs);
  const auto newcomer_identity = rns::identity::identity_generate();
  auto newcomer = rns::identity::Destination::create(newcomer_identity, "corvanta.ingress.newcomer");
  const std::string newcomer_hex = base::to_hex(newcomer.hash);
  base::Hash16 neighbour_id{};
  neighbour_id.fill(0x4E);

  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / param.per_second));
  std::vector<std::string> names;
  uint32_t serial = 0;
  Clock::time_point next_send = Clock::now();
  std::optional<Clock::time_point> announced;
  std::optional<Clock::time_point> b_knew, c_knew;
  while (!(b_knew && c_knew)) {
    const auto now = Clock::now();
    if (announced && now - *announced > kNewcomerLimit) break;
    if (now >= next_send) {
      next_send += interval;
      auto [dest, announce] = stream.next();
      if (param.path_requests) {
        ASSERT_TRUE(neighbour->send_packet(path_request_packet(dest, serial++)));
      }
      ASSERT_TRUE(neighbour->send_packet(announce));
      names.push_back(base::to_hex(dest));
      if (!announced && names.size() == param.names_before_newcomer) {
        ASSERT_TRUE(neighbour->send_packet(relayed(corvanta::harness::announce_now(newcomer, newcomer_identity),
                                                   neighbour_id, 1)));
        announced = Clock::now();
      }
    }
    // Reading the nodes' output as it comes keeps them from blocking on it.
    if (announced && !b_knew && heard(*b, newcomer_hex) > 0) b_knew = Clock::now();
    if (announced && !c_knew && heard(*c, newcomer_hex) > 0) c_knew = Clock::now();
    std::this_thread::sleep_until(std::min(next_send, Clock::now() + 20ms));
  }
  ASSERT_TRUE(announced);
  EXPECT_TRUE(b_knew) << "the node next to the neighbour never learnt the newcomer\n" << b->log();
  EXPECT_TRUE(c_knew) << "the node behind it never learnt the newcomer\n" << c->log();
  if (b_knew) {
    EXPECT_LE(*b_knew - *announced, kNewcomerLimit);
  }
  if (c_knew) {
    EXPECT_LE(*c_knew - *announced, kNewcomerLimit);
  }

  size_t streamed_in = 0;
  for (const auto& name : names) streamed_in += heard(*b, name) > 0;
  if (param.fresh_key_pairs) {
    // Many identities of one name each, no faster than a mesh grows: all of them come in.
    for (size_t i = 0; i < param.names_before_newcomer; ++i) EXPECT_GT(heard(*b, names[i]), 0u) << names[i];
  } else {
    // One identity: its first sixteen, and at most one more for each minute, requests or not.
    EXPECT_LE(streamed_in, 18u) << b->log();
    EXPECT_GE(streamed_in, std::min<size_t>(names.size(), 2)) << b->log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, NodeIngressTest,
    ::testing::Values(Case{"one_identity_one_a_second", 1.0, false, false, 6},
                      Case{"fresh_key_pairs_one_a_second", 1.0, true, false, 6},
                      Case{"one_identity_ten_a_second", 10.0, false, false, 30},
                      Case{"one_identity_ten_a_second_each_asked_for", 10.0, false, true, 30},
                      Case{"one_identity_two_a_second_each_asked_for", 2.0, false, true, 24}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace node_ingress_test
