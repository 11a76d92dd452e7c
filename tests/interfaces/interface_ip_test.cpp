// Two transport actors joined by real loopback connections of the IP interface drivers: a TCP
// client and server, a backbone client and server. Announces and data cross in both
// directions; accepted peers name and remove themselves; a client comes back after its
// server restarts and gives up when told to.

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <string>

#include "base/log.hpp"
#include "base/loopback_port_testing.hpp"
#include "rns-interface/ip/backbone.hpp"
#include "rns-interface/ip/tcp.hpp"
#include "tests/harness/live.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"

namespace rns::harness {
namespace interface_ip_test {

using namespace std::chrono_literals;
using transport::InboundPacket;

// The parameter of every test below: it picks the driver that is started and the log texts that
// are waited for.
enum class Kind { Tcp, Backbone };

// GoogleTest appends this to the test name, so a run can be filtered by driver. The names must be
// unique and made of letters, digits or underscores.
std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::Tcp ? "Tcp" : "Backbone";
}

// Log messages by which the tests follow a driver's progress. They have to match what the drivers
// log: with other wording the waits on them would run out.
struct KindTexts {
  const char* listening;
  const char* accepted;
  const char* peer_gone;
  const char* reconnecting;
  const char* connect_failed;
};

// The strings are given in the order of the fields above, so a new field needs its text at the
// same place in both lists. They are literals, so a pointer taken from the returned temporary
// stays valid.
KindTexts texts_of(Kind kind) {
  if (kind == Kind::Tcp)
    return {"TCP server listening", "accepted TCP connection", "accepted TCP client disconnected",
            "reconnecting in 5s", "TCP connect failed"};
  return {"backbone server listening", "backbone: accepted connection", "backbone client disconnected",
          "backbone: reconnecting in 5s", "backbone connect failed"};
}

// The value of `field=` in a captured record's text.
std::string field_of(const base::log::Record& record, const std::string& field) {
  const std::string key = field + "=";
  auto at = record.text.find(key);
  if (at == std::string::npos) return {};
  auto end = record.text.find(' ', at);
  return record.text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

class IpInterfacesTest : public ::testing::TestWithParam<Kind> {
 protected:
  // Runs after a failed ASSERT too, and while all members are still alive, so the network stops
  // before anything it uses is destroyed.
  void TearDown() override { net.shutdown(); }

  // Starts a listener on an ephemeral loopback port of `node`; returns the port.
  uint16_t start_server(Node& node, const std::string& name, uint16_t port = 0) {
    // Counted before the start, so that bound_port can pass over the records of earlier listeners
    // and read the one logged by this start.
    const size_t before = logs.count(texts_of(GetParam()).listening);
    auto listener =
        GetParam() == Kind::Tcp
            ? iface::start_tcp_server(net.executor(), iface::new_tcp_server_config(name, "127.0.0.1", port),
                                      live.ids(node), node.inbox(), live.registry(node), live.next_id(node))
            : iface::start_backbone_server(net.executor(),
                                           iface::new_backbone_server_config(name, "127.0.0.1", port),
                                           live.ids(node), node.inbox(), live.registry(node), live.next_id(node));
    // ASSERT macros need a function returning void, so a failed start is recorded here and
    // answered with port 0.
    EXPECT_TRUE(listener.has_value());
    if (!listener) return 0;
    listener_id = listener->id;
    live.attach(node, std::move(*listener));
    // With port 0 the system chooses, and the number is read from the log. bound_port does not
    // wait, so the listening record must be there by the time the start call returns.
    return port != 0 ? port : bound_port(before);
  }

  // Starts a client of `node` towards the loopback port; returns its interface id.
  uint64_t start_client(Node& node, uint16_t port, std::optional<uint64_t> max_reconnect_tries = std::nullopt) {
    // The lambda is called on the spot, so that one variable can hold the handle of either driver;
    // both branches must return the same type.
    auto handle = [&] {
      if (GetParam() == Kind::Tcp) {
        auto config = iface::new_tcp_client_config("uplink", "127.0.0.1", port);
        config.max_reconnect_tries = max_reconnect_tries;
        return iface::start_tcp_client(net.executor(), config, node.inbox(), live.next_id(node), net.timers());
      }
      auto config = iface::new_backbone_client_config("uplink", "127.0.0.1", port);
      config.max_reconnect_tries = max_reconnect_tries;
      return iface::start_backbone_client(net.executor(), config, node.inbox(), live.next_id(node), net.timers());
    }();
    // The id and the online flag are copied before the handle is moved away. The flag member
    // follows the client started last.
    const uint64_t id = handle.id;
    client_online = handle.online;
    live.attach(node, std::move(handle));
    return id;
  }

  uint16_t bound_port(size_t skip) {
    size_t seen = 0;
    for (const auto& record : logs.records()) {
      // The counter moves only for listening records, as the first test skips the others. With
      // skip 1, the first listening record sees 0 < 1 and is passed over; the second sees 1 < 1,
      // which is false, and is parsed.
      if (record.message != texts_of(GetParam()).listening || seen++ < skip) continue;
      std::string addr = field_of(record, "addr");
      uint16_t port = 0;
      auto colon = addr.rfind(':');
      std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), port);
      return port;
    }
    ADD_FAILURE() << "no listening address logged";
    return 0;
  }

  // Both sides announce and each delivers a data packet to the other's destination.
  void expect_exchange_both_ways() {
    // Watching starts before the announces, so that neither can be missed.
    auto heard_by_b = b.watch_announces();
    auto heard_by_a = a.watch_announces();
    a.announce(dest_a);
    b.announce(dest_b);
    ASSERT_TRUE(net.run_until([&] { return !heard_by_b.try_recv() ? false : true; }));
    ASSERT_TRUE(net.run_until([&] { return !heard_by_a.try_recv() ? false : true; }));

    // A fresh payload each time: a repeated packet would be dropped as a duplicate.
    ++exchanges;
    const base::ByteVec to_a{'t', 'o', ' ', 'a', exchanges};
    const base::ByteVec to_b{'t', 'o', ' ', 'b', exchanges};
    b.send_packet(data_packet(dest_a.hash(), to_a));
    a.send_packet(data_packet(dest_b.hash(), to_b));
    // Packets are gathered across polls, since one side's may arrive before the other's and is
    // gone from the endpoint once taken.
    std::vector<InboundPacket> at_a, at_b;
    ASSERT_TRUE(net.run_until([&] {
      for (auto& p : dest_a.take<InboundPacket>()) at_a.push_back(std::move(p));
      for (auto& p : dest_b.take<InboundPacket>()) at_b.push_back(std::move(p));
      return !at_a.empty() && !at_b.empty();
    }));
    EXPECT_EQ(base::ByteVec(payload_of(at_a[0].raw).begin(), payload_of(at_a[0].raw).end()), to_a);
    EXPECT_EQ(base::ByteVec(payload_of(at_b[0].raw).begin(), payload_of(at_b[0].raw).end()), to_b);
  }

  // Members are built in this order and destroyed in reverse. The capture comes first, so it
  // covers the whole life of the network; the nodes and endpoints are references obtained from the
  // members before them.
  base::log::Capture logs;
  TestNetwork net;
  LiveInterfaces live{net};
  Node& a = net.add_node("a");
  Node& b = net.add_node("b");
  Endpoint& dest_a = a.add_destination("harness.ip.a");
  Endpoint& dest_b = b.add_destination("harness.ip.b");
  uint64_t listener_id = 0;
  // Last byte of the payloads: 1 in the first exchange of a test, 2 in the second.
  uint8_t exchanges = 0;
  iface::SharedFlag client_online;
};

TEST_P(IpInterfacesTest, ClientAndServerCarryAnnouncesAndDataBothWays) {
  const uint16_t port = start_server(a, "Main");
  start_client(b, port);
  // Two interfaces on node a are the listener and the peer it accepted. The peer is attached last,
  // so it is read from the back of the list.
  ASSERT_TRUE(net.run_until([&] { return live.attached(a) == 2 && client_online->load(); }));

  // The accepted peer is an interface of its own, named after the listener and its id.
  auto [peer_id, peer_name] = live.attached_interfaces(a).back();
  EXPECT_EQ(peer_name, "Main/client_" + std::to_string(peer_id));
  EXPECT_NE(peer_id, listener_id);
  EXPECT_EQ(logs.count(texts_of(GetParam()).accepted), 1u);

  expect_exchange_both_ways();
}

TEST_P(IpInterfacesTest, PeerRemovesItselfWhenTheClientGoes) {
  // The wait below looks for the actor's "deregistering interface" record, so its level is lowered
  // to debug for this test and put back to info at the end.
  base::log::set_level("rns_transport::actor", base::log::Level::debug);
  const uint16_t port = start_server(a, "Main");
  const uint64_t client = start_client(b, port);
  ASSERT_TRUE(net.run_until([&] { return live.attached(a) == 2 && client_online->load(); }));
  // Noted while the peer is still attached, because the record of its removal is matched by this
  // id.
  const uint64_t peer_id = live.attached_interfaces(a).back().first;

  // Only the client's side is removed. Node a has to notice the closed connection by itself: first
  // the driver logs the disconnect, then the actor drops the peer.
  live.remove(b, client);
  ASSERT_TRUE(net.run_until([&] { return logs.count(texts_of(GetParam()).peer_gone) == 1; }));
  const std::string deregistered = "id=" + std::to_string(peer_id);
  EXPECT_TRUE(net.run_until([&] {
    // The id is compared as a whole field, so interface 1 is not taken for interface 12.
    for (const auto& r : logs.records())
      if (r.message == "deregistering interface" && field_of(r, "id") == std::to_string(peer_id)) return true;
    return false;
  })) << deregistered;
  base::log::set_level("rns_transport::actor", base::log::Level::info);
}

TEST_P(IpInterfacesTest, ClientComesBackAfterTheServerRestarts) {
  const uint16_t port = start_server(a, "Main");
  start_client(b, port);
  ASSERT_TRUE(net.run_until([&] { return live.attached(a) == 2 && client_online->load(); }));
  expect_exchange_both_ways();

  // The server goes away: its listener and its peer are removed, closing the connection.
  for (auto [id, name] : live.attached_interfaces(a)) live.remove(a, id);
  // Waiting for the reconnect message also makes sure that the online flag has dropped; a flag
  // still up from the first connection would say nothing about the second.
  ASSERT_TRUE(net.run_until([&] { return logs.count(texts_of(GetParam()).reconnecting) == 1; }));
  EXPECT_FALSE(client_online->load());

  // The same port is used again, because the client keeps the address it was started with. The
  // listener must be up before time advances, or the next attempt would fail and start another
  // wait.
  start_server(a, "Main", port);
  net.advance(5s);  // the client's wait before its next attempt
  // The count includes removed interfaces: the first listener and peer, then the new listener and
  // peer, make 4.
  ASSERT_TRUE(net.run_until([&] { return live.attached(a) == 4 && client_online->load(); }));
  expect_exchange_both_ways();
}

TEST_P(IpInterfacesTest, ClientGivesUpAfterMaxReconnectTries) {
  base::log::set_level("rns_transport::actor", base::log::Level::debug);
  // Kept for this process, and never listened on.
  const uint16_t port = base::reserved_loopback_port();
  // The limit of 2 counts the first connect as well: one attempt at the start, one after the 5
  // second wait, then the client is deregistered.
  const uint64_t client = start_client(b, port, 2);
  auto deregistered = [&] {
    for (const auto& r : logs.records())
      if (r.message == "deregistering interface" && field_of(r, "id") == std::to_string(client)) return true;
    return false;
  };
  const char* failed = texts_of(GetParam()).connect_failed;
  ASSERT_TRUE(net.run_until([&] { return logs.count(failed) == 1; }));
  // After one failure the client must still be registered, which shows that it is the second
  // failure that ends it.
  EXPECT_FALSE(deregistered());
  net.advance(5s);
  EXPECT_TRUE(net.run_until(deregistered));
  // Exactly two: a third attempt before giving up would be counted here.
  EXPECT_EQ(logs.count(failed), 2u);
  base::log::set_level("rns_transport::actor", base::log::Level::info);
}

// Runs each of the four tests above once per driver, eight in all. A new Kind must be added here
// and in the branches that treat everything but Tcp as the backbone.
INSTANTIATE_TEST_SUITE_P(Kinds, IpInterfacesTest, ::testing::Values(Kind::Tcp, Kind::Backbone), kind_name);

}  // namespace interface_ip_test
}  // namespace rns::harness
