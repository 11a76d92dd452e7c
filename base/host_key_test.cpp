#include "base/host_key.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(HostKeyTest, AddressesOfOneHostShareAKey) {
  struct Case {
    const char* address;
    const char* key;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"127.0.0.12", "127.0.0.12"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // the IPv4 host, however it came in
      {"::FFFF:c000:0207", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},  // the same /64
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},                   // the next /64: another host
      {"2001:db8:1:2::1%eth0", "2001:db8:1:2::/64"},              // a scope adds nothing to a global /64
      {"fe80::1%eth0", "fe80::1%eth0"},  // link-local: everyone's /64, so the address itself
      {"fe80::2%eth0", "fe80::2%eth0"},
      {"fe80::1%eth1", "fe80::1%eth1"},  // the same address on another link
      {"FE80:0:0:0::1", "fe80::1"},
      {"::1", "::/64"},
      {"", ""},  // unknown stays unknown
      {"not an address", "not an address"},
      {"192.0.2", "192.0.2"},
      {"2001:db8::1::2", "2001:db8::1::2"},
      {"192.0.2.7:4242", "192.0.2.7:4242"},
  };
  for (const Case& c : cases) EXPECT_EQ(host_key(c.address), c.key) << c.address;
}

}  // namespace
}  // namespace base
