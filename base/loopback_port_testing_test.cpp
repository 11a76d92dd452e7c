#include "base/loopback_port_testing.hpp"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <set>
#include <vector>

namespace base {
namespace {

using asio::ip::tcp;

const tcp::endpoint kLoopback(asio::ip::make_address_v4("127.0.0.1"), 0);

// A listener that sets SO_REUSEADDR, as every listener of the programs under test does, binds a
// reserved port and takes connections on it.
TEST(ReservedLoopbackPort, AListenerBindsItAndIsReached) {
  asio::io_context io;
  const uint16_t port = reserved_loopback_port();
  tcp::acceptor listener(io, tcp::endpoint(kLoopback.address(), port));
  tcp::socket client(io);
  client.connect(tcp::endpoint(kLoopback.address(), port));
  tcp::socket accepted = listener.accept();
  EXPECT_EQ(accepted.remote_endpoint().port(), client.local_endpoint().port());
  // The next one is another port: its listener does not meet this one's.
  EXPECT_NE(reserved_loopback_port(), port);
}

// The ways a port chosen and released used to be taken before its listener came: another bind to
// port 0 (with or without SO_REUSEADDR) and the source port of an outgoing connection. The
// kernel hands out none of the reserved ports for either while they are held.
TEST(ReservedLoopbackPort, NeitherABindToPortZeroNorAConnectionTakesIt) {
  asio::io_context io;
  std::set<uint16_t> reserved;
  for (int i = 0; i < 32; ++i) reserved.insert(reserved_loopback_port());
  ASSERT_EQ(reserved.size(), 32u);

  tcp::acceptor target(io, kLoopback);
  const tcp::endpoint target_endpoint(kLoopback.address(), target.local_endpoint().port());
  std::vector<uint16_t> taken;
  for (int i = 0; i < 3000; ++i) {
    tcp::acceptor reusing(io, kLoopback);  // asio's acceptors set SO_REUSEADDR
    taken.push_back(reusing.local_endpoint().port());
    tcp::socket plain(io);
    plain.open(tcp::v4());
    plain.bind(kLoopback);
    taken.push_back(plain.local_endpoint().port());
    tcp::socket client(io);
    client.connect(target_endpoint);
    taken.push_back(client.local_endpoint().port());
    target.accept().close();
  }
  for (const uint16_t port : taken) EXPECT_FALSE(reserved.contains(port)) << port;
}

// A port already reserved, or listened on, is not reserved again: two listeners of one process
// never share it.
TEST(ReservedLoopbackPort, ATakenPortIsNotReserved) {
  asio::io_context io;
  tcp::acceptor listening(io, kLoopback);
  for (const uint16_t port : {reserved_loopback_port(), listening.local_endpoint().port(), uint16_t{0}})
    EXPECT_FALSE(reserve_loopback_port(port)) << port;
  // A free one is.
  bool reserved = false;
  for (uint16_t port = reserved_loopback_port() + 1; port != 0 && !reserved; ++port) reserved = reserve_loopback_port(port);
  EXPECT_TRUE(reserved);
}

}  // namespace
}  // namespace base
