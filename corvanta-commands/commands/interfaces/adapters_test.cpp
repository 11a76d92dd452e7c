#include "corvanta-commands/commands/interfaces/adapters.hpp"

#include <gtest/gtest.h>

#include "corvanta-commands/commands/interfaces/command_testing.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace corvanta::commands {
namespace {

using nlohmann::json;

AdapterAddress at(std::string name, const char* address) { return {std::move(name), asio::ip::make_address(address)}; }

TEST(NetworkAdapters, AddressesFoldIntoOneEntryPerAdapterInNameOrder) {
  asio::ip::address_v6 zoned = asio::ip::make_address_v6("fe80::2");
  zoned.scope_id(3);
  const std::vector<AdapterAddress> addresses = {
      at("wlan0", "2001:db8::1"),  // global only
      at("eth0", "192.0.2.7"),
      at("eth0", "192.0.2.8"),
      at("eth0", "2001:db8::7"),
      {"eth0", zoned},
      at("eth0", "fe80::9"),
      at("lo", "::1"),
      at("lo", "127.0.0.1"),
      at("Eth9", "febf::1"),  // the last of fe80::/10
      at("dummy", "fec0::1"),  // just outside it
  };
  const json listed = adapter_list_json(addresses);
  const json expected = {
      {"interfaces",
       {{{"name", "Eth9"}, {"addr_v4", nullptr}, {"addr_v6_link_local", "febf::1"}, {"is_up", true}, {"is_loopback", false}},
        {{"name", "dummy"}, {"addr_v4", nullptr}, {"addr_v6_link_local", nullptr}, {"is_up", true}, {"is_loopback", false}},
        {{"name", "eth0"}, {"addr_v4", "192.0.2.7"}, {"addr_v6_link_local", "fe80::2"}, {"is_up", true}, {"is_loopback", false}},
        {{"name", "lo"}, {"addr_v4", "127.0.0.1"}, {"addr_v6_link_local", nullptr}, {"is_up", true}, {"is_loopback", true}},
        {{"name", "wlan0"}, {"addr_v4", nullptr}, {"addr_v6_link_local", nullptr}, {"is_up", true}, {"is_loopback", false}}}}};
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(adapter_list_json({}), (json{{"interfaces", json::array()}}));
}

class NetworkAdapterCommand : public interfaces_testing::InterfaceCommandTest {};

TEST_F(NetworkAdapterCommand, TheHostListShowsTheLoopbackAdapter) {
  const auto answer = call("api_list_network_interfaces", json::object());
  ASSERT_TRUE(answer.resolved) << answer.json;
  const json listed = json::parse(answer.json);
  bool found = false;
  std::vector<std::string> names;
  for (const auto& adapter : listed["interfaces"]) {
    names.push_back(adapter["name"]);
    if (adapter["name"] != "lo") continue;
    found = true;
    EXPECT_EQ(adapter["addr_v4"], "127.0.0.1");
    EXPECT_EQ(adapter["is_loopback"], true);
    EXPECT_EQ(adapter["is_up"], true);
  }
  EXPECT_TRUE(found) << listed.dump();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

}  // namespace
}  // namespace corvanta::commands
