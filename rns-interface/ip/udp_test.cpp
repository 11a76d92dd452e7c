/*
 * Runs start_udp_interface over loopback sockets, with the fixture supplying the runtime, inbox
 * and log capture. A test starts an interface on a port the kernel picks, learns that port from
 * the bind log, and trades datagrams with a plain socket that plays the peer. Inbound packets are
 * read back from the inbox paired with the interface id. Handles made through start stay in one
 * vector, whose tasks are aborted after the test.
 */
#include "rns-interface/ip/udp.hpp"

#include "rns-interface/iface_testing.hpp"

#include <asio/ip/udp.hpp>

#include <gtest/gtest.h>

namespace rns::iface {
namespace udp_test {

using asio::ip::udp;
using base::ByteVec;

class UdpTest : public ::testing::Test, public testing::InterfaceFixture {
 protected:
  void TearDown() override {
    for (auto& h : started) h.driver_task.abort();
  }

  // The returned reference holds until the next start, whose push_back may move the handles.
  InterfaceHandle& start(UdpConfig config, uint64_t id = 5) {
    auto handle = start_udp_interface(runtime.executor(), std::move(config), id, *inbox);
    EXPECT_TRUE(handle) << handle.error().message();
    started.push_back(std::move(*handle));
    return started.back();
  }

  // The port in the latest "UDP interface bound" log.
  uint16_t bound_port() {
    uint16_t port = 0;
    for (const auto& r : logs.records())
      if (r.message == "UDP interface bound")
        port = static_cast<uint16_t>(std::stoi(r.text.substr(r.text.rfind(':') + 1)));
    return port;
  }

  // One datagram arriving on `socket`.
  std::optional<ByteVec> receive(udp::socket& socket) {
    // Polling first bounds the wait: a lost datagram gives nullopt and a failed comparison instead
    // of a test that hangs.
    if (!testing::poll_until(socket.native_handle(), POLLIN, testing::event_deadline())) return std::nullopt;
    ByteVec buffer(4096);
    udp::endpoint from;
    asio::error_code error;
    const size_t n = socket.receive_from(asio::buffer(buffer), from, 0, error);
    if (error) return std::nullopt;
    return ByteVec(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }

  udp::socket test_socket() {
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide.
    return udp::socket(test_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }

  std::vector<InterfaceHandle> started;
};

TEST_F(UdpTest, CarriesOnePacketPerDatagramBothWays) {
  auto peer = test_socket();
  UdpConfig config{.name = "u", .listen_ip = "127.0.0.1", .listen_port = 0,
                   .forward_ip = "127.0.0.1", .forward_port = peer.local_endpoint().port()};
  auto& handle = start(config);
  EXPECT_EQ(handle.mtu, 1064u);

  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(ByteVec{0x01, 0x7E, 0x02})));
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(ByteVec{0x03})));
  // 0x7E is the flag byte of HDLC framing; arriving unchanged it shows that nothing is escaped
  // here.
  EXPECT_EQ(receive(peer), (ByteVec{0x01, 0x7E, 0x02}));
  EXPECT_EQ(receive(peer), ByteVec{0x03});
  // A datagram is counted once its send has completed: the first surely, the second maybe.
  const uint64_t counted = handle.tx_bytes->load();
  // 3 is the first packet alone, 4 is both.
  EXPECT_TRUE(counted == 3 || counted == 4) << counted;

  const udp::endpoint interface_at(asio::ip::make_address("127.0.0.1"), bound_port());
  // An empty datagram and one longer than the read buffer are never delivered, not even cut short.
  peer.send_to(asio::buffer(ByteVec{}), interface_at);
  peer.send_to(asio::buffer(ByteVec(kUdpReadBufferSize + 500, 0x41)), interface_at);
  const ByteVec full_size(kUdpReadBufferSize, 0x42);
  // Exactly 2048 bytes still passes, so the limit is inclusive. It must also be the first packet
  // in the inbox, which proves the two before it were dropped.
  peer.send_to(asio::buffer(full_size), interface_at);
  peer.send_to(asio::buffer(ByteVec{0x09}), interface_at);

  auto first = next_inbound();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::pair{full_size, uint64_t{5}}));
  auto second = next_inbound();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, ByteVec{0x09});
  // The dropped datagrams are not counted: 2048 + 1 = 2049.
  EXPECT_EQ(handle.rx_bytes->load(), kUdpReadBufferSize + 1);
  EXPECT_TRUE(handle.online->load());
}

TEST_F(UdpTest, WithoutForwardAddressPacketsAreDropped) {
  base::log::set_level("rns_interface::udp", base::log::Level::debug);
  struct Case {
    UdpConfig config;
    std::string bound_prefix;
  };
  // The second case has a forward address but no port, which counts as no forward address at all.
  const Case cases[] = {
      {UdpConfig{.name = "none"}, "addr=0.0.0.0:"},
      {UdpConfig{.name = "half", .listen_ip = "127.0.0.1", .forward_ip = "127.0.0.1"}, "addr=127.0.0.1:"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the counts below from including the case before.
    base::log::Capture local;
    auto& handle = start(c.config);
    ASSERT_TRUE(handle.transmit.try_send(base::Bytes(ByteVec{0x01})));
    EXPECT_TRUE(local.wait_for("UDP write: no forward address configured, dropping packet", 1));
    EXPECT_EQ(handle.tx_bytes->load(), 0u);
    ASSERT_EQ(local.count("UDP interface bound"), 1u);
    // Relies on the bind line being the first record after the capture began.
    EXPECT_NE(local.records().front().text.find(c.bound_prefix), std::string::npos);
  }
  base::log::set_level("rns_interface::udp", base::log::Level::info);
}

TEST_F(UdpTest, DeviceIsLookedUpOnlyForMissingAddresses) {
  // Loopback has no IPv4 broadcast address.
  auto failed = start_udp_interface(runtime.executor(), UdpConfig{.name = "d", .device = "lo"}, 1, *inbox);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "send failed: UDP device 'lo' not found or has no IPv4 broadcast address");

  // With both addresses given, a device that does not exist must not matter.
  UdpConfig both{.name = "d", .listen_ip = "127.0.0.1", .forward_ip = "127.0.0.1", .forward_port = 9,
                 .device = "no-such-dev0"};
  EXPECT_TRUE(start_udp_interface(runtime.executor(), both, 2, *inbox));
}

TEST_F(UdpTest, OnlyNonNumericForwardAddressesGoThroughTheResolver) {
  struct Case {
    std::string forward_ip;
    size_t warnings;
  };
  // IPv6 counts as numeric only in brackets: "[::1]" gives no warning, the bare "::1" gives one.
  const Case cases[] = {{"10.0.0.255", 0}, {"[::1]", 0}, {"localhost", 1}, {"::1", 1}};
  for (const auto& c : cases) {
    base::log::Capture local;
    start(UdpConfig{.name = "n", .listen_ip = "127.0.0.1", .forward_ip = c.forward_ip, .forward_port = 4242});
    // Counted without waiting, so the warning has to be logged before start returns.
    EXPECT_EQ(local.count("invalid forward address, trying DNS"), c.warnings) << c.forward_ip;
  }
}

}  // namespace udp_test
}  // namespace rns::iface
