/*
 * Checks the port parser against a table of texts, each with its port or with none where it must
 * be refused.
 */
#include "rns-interface/ip/tcp_port.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace rns::iface::tcp_port_test {
namespace {

TEST(ParseTcpPort, AcceptsDecimalPortsOnly) {
  struct Case {
    std::string text;
    std::optional<uint16_t> port;  // nothing: refused
  };
  const Case cases[] = {
      {"0", 0},        {"4242", 4242},  {"+80", 80},      {"65535", 65535}, {"00080", 80},
      {"65536", {}},   {"+", {}},       {"-", {}},        {"-1", {}},       {"8a", {}},
      {" 80", {}},     {"80 ", {}},     {"++1", {}},      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_tcp_port(c.text);
    if (c.port) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.port);
    } else {
      ASSERT_FALSE(got);
      // A refusal quotes the whole text, sign and spaces included.
      EXPECT_EQ(got.error().message(), "invalid TCP port: " + c.text);
    }
  }
  // Empty text has its own message, so it can't be a row of the table.
  EXPECT_EQ(parse_tcp_port("").error().message(), "missing TCP port");
}

}  // namespace
}  // namespace rns::iface::tcp_port_test
