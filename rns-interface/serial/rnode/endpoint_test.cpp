/*
 * Runs parse_rnode_endpoint over three tables: settings that parse as TCP, TCP settings that fail
 * with an exact message, and text that is taken as a serial path.
 */
#include "rns-interface/serial/rnode/endpoint.hpp"

#include <gtest/gtest.h>

namespace rns::iface::rnode_endpoint_test {
namespace {

TEST(RNodeEndpoint, TcpAddresses) {
  struct Case {
    const char* port;
    const char* address;
  };
  // The prefix matches in any letter case. Without brackets 4403 stays part of the IPv6 address
  // and the default port applies. A leading plus and port 0 are both accepted.
  const Case cases[] = {
      {"tcp://10.0.0.5", "10.0.0.5:7633"},          {"TCP://10.0.0.5:4403", "10.0.0.5:4403"},
      {"tcp://[fe80::1]", "[fe80::1]:7633"},        {"tcp://fe80::1", "[fe80::1]:7633"},
      {"tcp://[fe80::1]:99", "[fe80::1]:99"},       {"tcp://fe80::1:4403", "[fe80::1:4403]:7633"},
      {"Tcp://radio.local:+80", "radio.local:80"},  {"tcp://127.0.0.1:0", "127.0.0.1:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto endpoint = parse_rnode_endpoint(c.port, 115200);
    ASSERT_TRUE(endpoint) << endpoint.error();
    auto* tcp = std::get_if<RNodeTcpEndpoint>(&*endpoint);
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->address_text(), c.address);
  }
}

TEST(RNodeEndpoint, ParseErrors) {
  struct Case {
    const char* port;
    const char* error;
  };
  // Once the prefix has matched, a bad address is an error and does not fall back to a serial
  // path. Errors in the port number carry the port parser's own text.
  const Case cases[] = {
      {"tcp://", "missing TCP host"},
      {"tcp://:4000", "missing TCP host"},
      {"tcp://[]:4000", "missing TCP host"},
      {"tcp://[fe80::1", "missing closing ']' in IPv6 TCP host"},
      {"tcp://[fe80::1]x", "unexpected text after bracketed TCP host"},
      {"tcp://10.0.0.5:", "missing TCP port"},
      {"tcp://10.0.0.5:70000", "invalid TCP port: 70000"},
      {"tcp://10.0.0.5:-1", "invalid TCP port: -1"},
      {"tcp://10.0.0.5:+", "invalid TCP port: +"},
      {"tcp://[fe80::1]:4x", "invalid TCP port: 4x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto endpoint = parse_rnode_endpoint(c.port, 115200);
    ASSERT_FALSE(endpoint);
    EXPECT_EQ(endpoint.error(), c.error);
  }
}

TEST(RNodeEndpoint, OtherPortsAreSerialDevices) {
  for (const char* port : {"/dev/ttyUSB0", "tcp:/x", "/dev/tcp://x", ""}) {
    SCOPED_TRACE(port);
    auto endpoint = parse_rnode_endpoint(port, 57600);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(*endpoint, RNodeEndpoint(RNodeSerialEndpoint{port, 57600}));
  }
}

}  // namespace
}  // namespace rns::iface::rnode_endpoint_test
