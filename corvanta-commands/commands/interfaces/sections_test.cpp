/*
 * Checks how interface sections of the config file are turned into typed settings and how a
 * section is found by name. The first test runs a table of JSON entries, whose values are strings
 * as in the file, through the entry readers and pins which bad values fall back to a default and
 * which make the reader refuse the entry. The second writes a small config file into a temporary
 * folder, looks sections up by hint and by group, and then matches entries against the public
 * hubs.
 */
#include "corvanta-commands/commands/interfaces/sections.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/bytes.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-runtime/start/network.hpp"

namespace corvanta::commands {
namespace {

using nlohmann::json;

// Each case pairs an entry with its own check, so readers with different result types share one
// table.
TEST(InterfaceSections, EntriesReadBackWithTheFormatDefaults) {
  struct Case {
    std::string what;
    json entry;
    std::function<void(const json&)> check;
  };
  const std::vector<Case> cases = {
      {"rnode with name and port only", {{"name", "L"}, {"port", "/dev/ttyUSB0"}},
       [](const json& e) {
         EXPECT_EQ(lora_interface_from_entry(e), (LoraSpec{.name = "L", .port = "/dev/ttyUSB0"}));
       }},
      {"rnode numbers out of range or unparsable",
       {{"name", "L"}, {"port", "p"}, {"spreadingfactor", "300"}, {"txpower", "-3"}, {"frequency", " 868000000"},
        {"codingrate", "+6"}},
       [](const json& e) {
         const auto s = lora_interface_from_entry(e).value();
         // 300 is not clamped to some upper limit; the field takes the same default as if it were
         // absent.
         EXPECT_EQ(s.spreading_factor, 9);
         // A negative power is a valid setting, so -3 is kept, while 200 in the next case falls
         // back to 17.
         EXPECT_EQ(s.tx_power, -3);
         // The leading blank alone makes the number unparsable, so the default frequency is used
         // and not 868000000.
         EXPECT_EQ(s.frequency, 915000000u);
         EXPECT_EQ(s.coding_rate, 6);
       }},
      {"txpower 200", {{"name", "L"}, {"port", "p"}, {"txpower", "200"}},
       [](const json& e) { EXPECT_EQ(lora_interface_from_entry(e)->tx_power, 17); }},
      {"rnode without port", {{"name", "L"}}, [](const json& e) { EXPECT_FALSE(lora_interface_from_entry(e)); }},
      {"modes", {{"mode", "AP"}}, [](const json& e) { EXPECT_EQ(interface_mode_of_entry(e), "access_point"); }},
      {"unknown mode kept trimmed", {{"mode", " relay "}},
       [](const json& e) { EXPECT_EQ(interface_mode_of_entry(e), "relay"); }},
      {"interface_mode when mode missing", {{"interface_mode", "gateway"}},
       [](const json& e) { EXPECT_EQ(interface_mode_of_entry(e), "gateway"); }},
      {"tcp client without port", {{"name", "T"}, {"target_host", "h"}},
       [](const json& e) { EXPECT_FALSE(tcp_client_from_entry(e)); }},
      {"tcp client port 70000", {{"name", "T"}, {"target_host", "h"}, {"target_port", "70000"}},
       [](const json& e) { EXPECT_FALSE(tcp_client_from_entry(e)); }},
      {"tcp server port 70000 reads 4242", {{"name", "S"}, {"listen_port", "70000"}},
       [](const json& e) {
         // A server reads an out-of-range port as 4242, whereas the TCP client above refuses the
         // whole entry for the same 70000.
         const auto s = tcp_server_from_entry(e).value();
         EXPECT_EQ(s.port, 4242);
         EXPECT_EQ(s.listen_ip, "0.0.0.0");
       }},
      {"backbone server prefers listen_on",
       {{"name", "B"}, {"listen_on", "10.0.0.1"}, {"listen_ip", "10.0.0.2"}, {"prefer_ipv6", " YES "}},
       [](const json& e) {
         const auto s = backbone_server_from_entry(e).value();
         EXPECT_EQ(s.listen_ip, "10.0.0.1");
         // The flag is read without regard to case or surrounding blanks.
         EXPECT_TRUE(s.prefer_ipv6);
       }},
      {"backbone client options",
       {{"name", "C"}, {"target_host", "h"}, {"target_port", "+4242"}, {"connect_timeout", "5"},
        {"i2p_tunneled", "on"}},
       [](const json& e) {
         const auto s = backbone_client_from_entry(e).value();
         EXPECT_EQ(s.port, 4242);
         EXPECT_EQ(s.connect_timeout, 5u);
         EXPECT_FALSE(s.i2p_tunneled) << "only 1, yes and true read as set";
       }},
      {"empty network_name falls back", {{"network_name", ""}, {"networkname", "mesh"}, {"ifac_size", "99"}},
       [](const json& e) {
         const auto o = ifac_settings_from_entry(e);
         // An empty network_name counts as absent, so the value under the other spelling,
         // networkname, is taken.
         EXPECT_EQ(o.network_name, "mesh");
         EXPECT_EQ(o.size, 99u) << "carried over unchecked";
       }},
      {"u64 field forms", {{"a", "+"}, {"b", "-1"}, {"c", " 1"}, {"d", "18446744073709551616"}, {"e", "+7"}},
       [](const json& e) {
         // The refused forms are a sign without digits, a negative number, a leading blank, 2^64
         // (one more than 64 bits hold) and an absent key.
         for (const char* key : {"a", "b", "c", "d", "missing"}) EXPECT_FALSE(json_string_field_u64(e, key)) << key;
         EXPECT_EQ(json_string_field_u64(e, "e"), 7u);
       }},
      {"list field", {{"devices", " eth0, ,wlan0 ,"}, {"none", " , "}},
       [](const json& e) {
         // Pieces are trimmed and empty ones dropped, so stray commas add no blank device names; a
         // list of separators alone reads as no list.
         EXPECT_EQ(json_string_list_field(e, "devices"), (std::vector<std::string>{"eth0", "wlan0"}));
         EXPECT_FALSE(json_string_list_field(e, "none"));
       }},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since the checks share this one loop.
    SCOPED_TRACE(c.what);
    c.check(c.entry);
  }
}

TEST(InterfaceSections, LookupFollowsTheHintThenEveryGroup) {
  base::TempDir dir("sections_test");
  // Two sections are both called Same but differ in type, so only the search order decides which
  // one a lookup returns.
  const std::string text =
      "[interfaces]\n"
      "  [[Same]]\n    type = TCPServerInterface\n    listen_port = 4000\n"
      "  [[Same]]\n    type = RNodeInterface\n    port = /dev/ttyACM0\n"
      "  [[Hub]]\n    type = TCPClientInterface\n    target_host = h\n    target_port = 1\n";
  ASSERT_TRUE(base::write_private_file(dir.path() / "config", base::as_span(text)));
  EXPECT_EQ(find_interface_any_group(dir.path(), "tcp", "Same")->first, "rnode")
      << "tcp_client and backbone_client first, then the rest in order";
  // With this hint the server group is reached before the rnode group, the reverse of the result
  // above.
  EXPECT_EQ(find_interface_any_group(dir.path(), "host", "Same")->first, "tcp_server");
  EXPECT_EQ(find_interface_any_group(dir.path(), std::nullopt, "Hub")->first, "tcp_client");
  EXPECT_FALSE(find_interface_any_group(dir.path(), "tcp", "hub")) << "names compare exactly";
  EXPECT_TRUE(find_interface_in_group(dir.path(), "tcp_client", "Hub"));
  EXPECT_FALSE(find_interface_in_group(dir.path(), "tcp_server", "Hub"));

  const auto hub = runtime::public_hubs()[2];
  // The trailing dot of a fully qualified host name must not stop the hub from being recognised.
  const json entry = {{"target_host", std::string(hub.host) + "."}, {"target_port", std::to_string(hub.port)}};
  EXPECT_EQ(section_public_hub_name(entry), std::string(hub.label));
  EXPECT_FALSE(section_public_hub_name(json{{"target_host", ""}, {"target_port", "4242"}}));
}

}  // namespace
}  // namespace corvanta::commands
