#include "rns-interface/ip/auto/auto.hpp"

#include "rns-interface/iface_testing.hpp"
#include "rns-interface/ip/auto/addressing.hpp"

#include <asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace rns::iface {
namespace auto_test {

using asio::ip::udp;
using base::ByteVec;
using namespace std::chrono_literals;

// A port free on every IPv6 address just now, with the next one free too.
uint16_t free_port_pair() {
  asio::io_context io;
  for (;;) {
    udp::socket probe(io, udp::endpoint(udp::v6(), 0));
    const uint16_t port = probe.local_endpoint().port();
    if (port == UINT16_MAX) continue;
    asio::error_code error;
    udp::socket next(io);
    next.open(udp::v6());
    next.bind(udp::endpoint(udp::v6(), static_cast<uint16_t>(port + 1)), error);
    if (!error) return port;
  }
}

// An AutoInterface with no NICs (so no beacons) on loopback-reachable ports; the test itself
// plays the peer from ::1.
class AutoInterfaceTest : public ::testing::Test, public testing::InterfaceFixture {
 protected:
  void TearDown() override {
    for (auto& h : started) {
      h.online->store(false);
      h.driver_task.abort();
    }
  }

  AutoInterfaceConfig config() {
    AutoInterfaceConfig c = auto_interface_default_config();
    c.name = "Auto";
    c.devices = std::vector<std::string>{};
    c.data_port = free_port_pair();
    c.discovery_port = free_port_pair();
    return c;
  }

  InterfaceHandle& start(AutoInterfaceConfig c) {
    auto handle = start_auto_interface(runtime.executor(), std::move(c), *inbox, new_flag(true), 9, timers);
    EXPECT_TRUE(handle) << handle.error().message();
    started.push_back(std::move(*handle));
    return started.back();
  }

  void send_from_loopback(uint16_t port, const ByteVec& bytes) {
    peer.send_to(asio::buffer(bytes), udp::endpoint(asio::ip::make_address("::1"), port));
  }

  udp::socket peer{test_io, udp::endpoint(udp::v6(), 0)};
  std::vector<InterfaceHandle> started;
};

TEST_F(AutoInterfaceTest, HandleReportsTheInterfaceProfile) {
  auto c = config();
  auto& plain = start(c);
  EXPECT_EQ(plain.bitrate, 10000000u);
  EXPECT_EQ(plain.mtu, 1196u);
  EXPECT_EQ(plain.id, 9u);
  EXPECT_TRUE(plain.online->load());
  EXPECT_TRUE(logs.wait_for("no link-local IPv6 addresses found", 1));
  auto other = config();
  other.configured_bitrate = 1000000;
  EXPECT_EQ(start(other).bitrate, 1000000u);
}

TEST_F(AutoInterfaceTest, DatagramsReachTheTransportOnceWithinTheWindow) {
  auto c = config();
  const uint16_t data_port = c.data_port;
  auto& handle = start(c);
  const ByteVec packet{0x01, 0x02, 0x03};
  send_from_loopback(data_port, ByteVec(3000, 0x55));  // longer than the read buffer: dropped whole
  send_from_loopback(data_port, {});                   // empty: ignored
  send_from_loopback(data_port, packet);
  send_from_loopback(data_port, packet);
  send_from_loopback(data_port, {0x09});
  auto first = next_inbound();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, packet);
  EXPECT_EQ(first->second, 9u);
  auto second = next_inbound();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, ByteVec{0x09});
  EXPECT_EQ(handle.rx_bytes->load(), 4u);

  timers.advance(800ms);
  send_from_loopback(data_port, packet);
  auto again = next_inbound();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, packet);
}

TEST_F(AutoInterfaceTest, UnicastTokenMakesAPeerThatReceivesEveryPacket) {
  auto c = config();
  const uint16_t unicast_port = c.discovery_port + 1;
  const std::string group = c.group_id;
  auto& handle = start(c);

  // Without peers a packet goes nowhere.
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(ByteVec{0x42})));

  // Wrong or short tokens make no peer; the right one for ::1 does.
  const AutoToken wrong = auto_discovery_token("other", asio::ip::make_address_v6("::1").to_bytes());
  const AutoToken right = auto_discovery_token(group, asio::ip::make_address_v6("::1").to_bytes());
  send_from_loopback(unicast_port, ByteVec(wrong.begin(), wrong.end()));
  send_from_loopback(unicast_port, ByteVec(right.begin(), right.begin() + 31));
  ByteVec longer(right.begin(), right.end());
  longer.resize(40, 0xEE);
  send_from_loopback(unicast_port, longer);

  // The peer (::1, no scope) gets data at this node's data port: the packet comes back in.
  const ByteVec packet{0xAA, 0xBB};
  bool delivered = false;
  for (int attempt = 0; attempt < 200 && !delivered; ++attempt) {
    ASSERT_TRUE(handle.transmit.try_send(base::Bytes(packet)));
    auto command = inbox_rx->blocking_recv_for(50ms);
    if (!command) continue;
    auto* inbound = std::get_if<rns::transport::cmd::Inbound>(&*command);
    ASSERT_TRUE(inbound);
    EXPECT_EQ(inbound->frame.raw.to_vec(), packet);
    delivered = true;
  }
  EXPECT_TRUE(delivered);
  // The send's completion counts the bytes, which may come after the kernel looped them back.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (handle.tx_bytes->load() < 2u && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(handle.tx_bytes->load(), 2u);
}

TEST_F(AutoInterfaceTest, TakenDataPortFailsTheStart) {
  auto c = config();
  udp::socket holder(test_io, udp::endpoint(udp::v6(), c.data_port));  // no address reuse
  auto handle = start_auto_interface(runtime.executor(), c, *inbox, new_flag(true), 3, timers);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message(),
            "I/O error: data socket bind (" + std::to_string(c.data_port) + "): Address already in use");
}

TEST(AutoInterfaceEventsTest, SubscribersReceiveEveryEvent) {
  auto receiver = auto_interface_events().subscribe();
  publish_auto_interface_event({AutoInterfaceEvent::CarrierState{"Auto", "veth0", "multicast echo recovered", true}});
  publish_auto_interface_event({AutoInterfaceEvent::Unavailable{"Auto", "veth1", "os_permission_denied: x"}});
  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  auto* carrier = std::get_if<AutoInterfaceEvent::CarrierState>(&first->kind);
  ASSERT_TRUE(carrier);
  EXPECT_EQ(carrier->nic, "veth0");
  EXPECT_TRUE(carrier->ok);
  auto second = receiver.try_recv();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<AutoInterfaceEvent::Unavailable>(second->kind));
}

}  // namespace auto_test
}  // namespace rns::iface
