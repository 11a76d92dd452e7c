/*
 * Exercises the settings and address computations behind the auto interface on fixed inputs and
 * compares the results with literal values. The filter case builds its own host list, so the
 * network cards of the test machine play no part in it. The token case recomputes the hash from
 * the joined text instead of trusting a stored digest. The socket case opens real UDP sockets and
 * therefore needs IPv6 on the machine. The cases share the v6 helper but no state, so their order
 * does not matter.
 */
#include "rns-interface/ip/auto/addressing.hpp"

#include "rns-crypto/crypto.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

namespace rns::iface {
namespace auto_addressing_test {

// Malformed text makes make_address_v6 throw, which fails the calling test. A zone would be lost
// here, because to_bytes returns the 16 address bytes alone.
Ipv6Bytes v6(const char* text) { return asio::ip::make_address_v6(text).to_bytes(); }

TEST(AutoAddressingTest, DefaultConfigHoldsTheDocumentedValues) {
  const auto c = auto_interface_default_config();
  EXPECT_EQ(c.name, "AutoInterface");
  EXPECT_EQ(c.group_id, "reticulum");
  EXPECT_EQ(c.discovery_port, 29716);
  EXPECT_EQ(c.data_port, 42671);
  EXPECT_EQ(c.multicast_address_type, MulticastAddressType::Temporary);
  EXPECT_EQ(c.discovery_scope, DiscoveryScope::Link);
  EXPECT_FALSE(c.devices);
  EXPECT_TRUE(c.ignored_devices.empty());
  EXPECT_FALSE(c.configured_bitrate);
  EXPECT_EQ(c.mode, InterfaceMode::Full);
}

TEST(AutoAddressingTest, EnumeratedSettingsParseTrimmedAndCaseBlind) {
  EXPECT_EQ(parse_multicast_address_type(" Temp "), MulticastAddressType::Temporary);
  EXPECT_EQ(parse_multicast_address_type("PERMANENT"), MulticastAddressType::Permanent);
  EXPECT_EQ(parse_multicast_address_type("perm"), MulticastAddressType::Permanent);
  // The no-break space in front is trimmed like ASCII blanks, and the error quotes the trimmed,
  // lower-cased text rather than the raw input.
  EXPECT_EQ(parse_multicast_address_type("\u00A0 Foo \t").error(), "unknown multicast address type: foo");
  EXPECT_EQ(parse_discovery_scope("Organisation"), DiscoveryScope::Organisation);
  EXPECT_EQ(parse_discovery_scope("ORGANIZATION"), DiscoveryScope::Organisation);
  EXPECT_EQ(parse_discovery_scope(" site"), DiscoveryScope::Site);
  EXPECT_EQ(parse_discovery_scope("global"), DiscoveryScope::Global);
  EXPECT_EQ(parse_discovery_scope("admin"), DiscoveryScope::Admin);
  EXPECT_EQ(parse_discovery_scope("linklocal").error(), "unknown discovery scope: linklocal");
}

TEST(AutoAddressingTest, GroupAddressTakesTheNibblesAndTheGroupHash) {
  struct Case {
    MulticastAddressType type;
    DiscoveryScope scope;
    const char* expected;
  };
  // The second byte joins the type nibble and the scope nibble: temporary 1 and link 2 give 0x12,
  // permanent 0 and global e give 0x0e. The six groups after the zero group come from the group
  // id, so they stay the same in all three cases.
  const Case cases[] = {
      {MulticastAddressType::Temporary, DiscoveryScope::Link, "ff12:0:d70b:fb1c:16e4:5e39:485e:31e1"},
      {MulticastAddressType::Permanent, DiscoveryScope::Global, "ff0e:0:d70b:fb1c:16e4:5e39:485e:31e1"},
      {MulticastAddressType::Temporary, DiscoveryScope::Organisation, "ff18:0:d70b:fb1c:16e4:5e39:485e:31e1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv6_text(multicast_group_address("reticulum", c.type, c.scope)), c.expected);
}

TEST(AutoAddressingTest, AddressTextIsTheCanonicalForm) {
  // The longest zero run is shortened, and the first one on a tie: 1:0:0:2:0:0:0:3 shortens its
  // run of three, 1:0:0:2:3:0:0:4 its first pair. A single zero group stays written out.
  const std::pair<const char*, const char*> cases[] = {
      {"fe80:0:0:0:0:0:0:1", "fe80::1"},
      {"fe80::abcd:0:0:1", "fe80::abcd:0:0:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:3:0:0:4", "1::2:3:0:0:4"},
      {"fe80::1:0:2", "fe80::1:0:2"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"FE80::00AB", "fe80::ab"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ipv6_text(v6(in)), out) << in;
}

TEST(AutoAddressingTest, TokenHashesTheGroupIdAndTheShortAddressText) {
  const std::string text = "reticulumfe80::1";
  const auto expected = rns::crypto::full_hash(base::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(auto_discovery_token("reticulum", v6("fe80::1")), expected);
  EXPECT_NE(auto_discovery_token("other", v6("fe80::1")), expected);
}

TEST(AutoAddressingTest, OnlyUsableLinkLocalAddressesAreSelected) {
  // Entries fall out for different reasons: loopback even with a link-local address, a missing
  // IPv6 address, index 0, an ignored name, or an address outside fe80::/10. febf::3 still lies
  // inside that range, fec0::6 just past it.
  const std::vector<HostAddressEntry> host = {
      {"lo", v6("::1"), 1},
      {"lo", v6("fe80::99"), 1},
      {"eth0", v6("2001:db8::1"), 2},
      {"eth0", std::nullopt, 0},
      {"eth0", v6("fe80::1"), 2},
      {"eth0", v6("fe80::2"), 2},
      {"wlan0", v6("febf::3"), 3},
      {"docker0", v6("fe80::4"), 4},
      {"corvanta-none0", v6("fe80::5"), 0},
      {"wlan0", v6("fec0::6"), 3},
  };
  using Names = std::vector<std::string>;
  const auto all = select_link_local_addresses(host, std::nullopt, {"docker0"});
  const std::vector<LinkLocalAddress> expected = {
      {"eth0", v6("fe80::1"), 2}, {"eth0", v6("fe80::2"), 2}, {"wlan0", v6("febf::3"), 3}};
  EXPECT_EQ(all, expected);
  // A device list that is present but empty admits nothing, whereas an absent one admits every
  // name.
  EXPECT_TRUE(select_link_local_addresses(host, Names{}, {}).empty());
  // Being ignored wins over being listed as a device.
  EXPECT_TRUE(select_link_local_addresses(host, Names{"eth0"}, {"eth0"}).empty());
  EXPECT_EQ(select_link_local_addresses(host, Names{"wlan0"}, {}).size(), 1u);
  EXPECT_TRUE(select_link_local_addresses({{"lo", v6("::1"), 1}, {"eth0", v6("2001:db8::1"), 2}}, std::nullopt, {}).empty());
}

TEST(AutoAddressingTest, TwoSocketsShareOnePort) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, so the test cannot collide with a running interface.
  auto first = bind_auto_socket(io.get_executor(), 0);
  ASSERT_TRUE(first) << first.error().message();
  const uint16_t port = first->local_endpoint().port();
  auto second = bind_auto_socket(io.get_executor(), port);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->local_endpoint().port(), port);
}

TEST(AutoAddressingTest, PrefixIsAtMostSixteenBytes) {
  base::ByteVec bytes(20, 0xab);
  std::string expected;
  for (int i = 0; i < 16; ++i) expected += "ab";
  EXPECT_EQ(hex_prefix16(bytes), expected);
  EXPECT_EQ(hex_prefix16(base::ByteVec{0x01, 0x0f}), "010f");
}

}  // namespace auto_addressing_test
}  // namespace rns::iface
