/*
 * Pins down the error texts, the id sequence and the first-byte text, then checks how a bind
 * address is picked for a device. The address choice runs on a made-up list, while the last test
 * queries the machine it runs on.
 */
#include "rns-interface/interface.hpp"

#include "rns-interface/ip/socket_tuning.hpp"

#include <gtest/gtest.h>

namespace rns::iface {
namespace interface_test {

TEST(InterfaceError, DisplaysTexts) {
  EXPECT_EQ(InterfaceError{InterfaceError::Offline{}}.message(), "interface offline");
  EXPECT_EQ(InterfaceError::send_failed("x").message(), "send failed: x");
  EXPECT_EQ(InterfaceError{InterfaceError::Detached{}}.message(), "interface detached");
  EXPECT_EQ(format_interface_error(InterfaceError::io("Connection refused")),
            "I/O error: Connection refused");
}

TEST(InterfaceIds, FirstIdIsOneAndIdsIncrease) {
  auto ids = new_interface_id_counter();
  EXPECT_EQ(next_interface_id(*ids), 1u);
  EXPECT_EQ(next_interface_id(*ids), 2u);
}

TEST(FirstByteText, IsLowerCaseHex) {
  // The 0xFF must not show up, and 0x0A must keep its leading zero.
  EXPECT_EQ(first_byte_text(base::ByteVec{0x0A, 0xFF}), "0x0a");
  EXPECT_EQ(first_byte_text(base::ByteVec{0xAB}), "0xab");
}

TEST(DeviceBindAddress, PrefersByFamilyAndKeepsLinkLocalScope) {
  auto v6 = asio::ip::make_address_v6("fe80::1");
  // The text form carries no scope, so it is set by hand; 3 is then the value the chosen address
  // has to bring back.
  v6.scope_id(3);
  const std::vector<HostAddress> addresses = {
      {"eth0", v6, std::nullopt},
      {"eth0", asio::ip::make_address("10.0.0.2"), asio::ip::make_address_v4("10.0.0.255")},
      {"wg0", asio::ip::make_address("fd00::5"), std::nullopt},
  };
  auto preferred_v6 = choose_device_bind_address(addresses, "eth0", true);
  ASSERT_TRUE(preferred_v6);
  EXPECT_EQ(preferred_v6->to_v6().scope_id(), 3u);
  EXPECT_EQ(choose_device_bind_address(addresses, "eth0", false), asio::ip::make_address("10.0.0.2"));
  // IPv4 is preferred here, but wg0 has only an IPv6 address, which must be returned rather than
  // nothing.
  EXPECT_EQ(choose_device_bind_address(addresses, "wg0", false), asio::ip::make_address("fd00::5"));
  EXPECT_FALSE(choose_device_bind_address(addresses, "eth1", true));
}

TEST(HostInterfaces, LinkLocalAddressesCarryTheirScope) {
  auto addresses = host_interface_addresses();
  ASSERT_TRUE(addresses) << addresses.error();
  bool has_loopback = false;
  for (const auto& a : *addresses) {
    if (a.address == asio::ip::make_address("127.0.0.1")) has_loopback = true;
    if (a.address.is_v6() && a.address.to_v6().is_link_local()) {
      EXPECT_NE(a.address.to_v6().scope_id(), 0u) << a.interface_name;
    }
  }
  EXPECT_TRUE(has_loopback);
  EXPECT_FALSE(lookup_device_addresses("no-such-dev0"));
}

}  // namespace interface_test
}  // namespace rns::iface
