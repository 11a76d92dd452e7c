// The subsection texts of each kind, read back by the instance's reader and factory, and the
// checks that keep names and values from breaking the file.

#include "corvanta-runtime/rns_config/sections.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/temp_dir_testing.hpp"
#include "corvanta-runtime/rns_config/editors.hpp"
#include "corvanta-runtime/rns_config/interface_mode.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "rns-runtime/config/config.hpp"
#include "rns-runtime/config/interface_factory.hpp"

namespace corvanta::runtime {
namespace sections_test {

using rns::iface::InterfaceMode;

// What the instance would build from `text`: its one interface, or the test fails.
rns::runtime::InterfaceConfig built_one(const std::string& text) {
  // ASSERT_TRUE cannot be used in a function that returns a value, so a text that does not parse
  // is recorded as a failure and answered with a default config.
  auto config = rns::runtime::parse_config(text);
  EXPECT_TRUE(config) << text;
  if (!config) return {};
  auto all = rns::runtime::synthesize_interfaces(*config);
  EXPECT_EQ(all.size(), 1u) << text;
  // The size is tested first, so all[0] is only touched when it exists. One entry without a config
  // means the section was listed but nothing could be built from it.
  if (all.size() != 1 || !all[0].config) {
    ADD_FAILURE() << "not built: " << text;
    return {};
  }
  return *all[0].config;
}

// Takes the whole path through the disk: default text written, one section added, the file read
// back and then built.
TEST(SectionText, TcpClientAddedToTheDefaultTextIsExactAndBuildsTheClient) {
  base::TempDir dir("sections");
  ASSERT_TRUE(write_rns_config_text(dir.path(), default_rns_config_text()));
  ASSERT_TRUE(add_interface_to_config(dir.path(), "Hub", tcp_client_lines("Hub", "10.0.0.5", 4242, {})));
  const auto text = read_rns_config_text(dir.path());
  ASSERT_TRUE(text);
  // The default text ends with "[interfaces]\n", so a subsection put at its end belongs to that
  // section without any search for the right place. The leading "\n" of the section gives the
  // blank line between the two.
  EXPECT_EQ(*text, default_rns_config_text() +
                       "\n  [[Hub]]\n    type = TCPClientInterface\n    target_host = 10.0.0.5\n"
                       "    target_port = 4242\n    enabled = true\n");
  // std::get throws when another kind of interface was built, so this line checks the written type
  // as well as giving access to the fields.
  const auto built = std::get<rns::iface::TcpClientConfig>(built_one(*text));
  EXPECT_EQ(built.name, "Hub");
  EXPECT_EQ(built.target_host, "10.0.0.5");
  EXPECT_EQ(built.target_port, 4242);
}

TEST(SectionText, GoldensOfEveryKindBuildWhatTheyName) {
  // Network name, passphrase and size, in that order. Both texts hold a space, which has to
  // survive being written without quotes.
  const IfacOptions ifac{"mesh net", "s3cret pass", 16};
  {
    SCOPED_TRACE("tcp server with access code");
    const auto text = tcp_server_lines("Listener", "0.0.0.0", 4242, ifac);
    EXPECT_EQ(text,
              "\n  [[Listener]]\n    type = TCPServerInterface\n    listen_ip = 0.0.0.0\n    listen_port = 4242\n"
              "    enabled = true\n    network_name = mesh net\n    passphrase = s3cret pass\n    ifac_size = 16\n");
    // A section text has no parent header of its own. Without "[interfaces]" in front, the
    // subsection would not stand under the section that interfaces are built from.
    const auto built = std::get<rns::iface::TcpServerConfig>(built_one("[interfaces]\n" + text));
    EXPECT_EQ(built.listen_ip, "0.0.0.0");
    EXPECT_EQ(built.listen_port, 4242);
    // The access code is checked through read_common_settings on the section itself, not on the
    // TcpServerConfig built above, so the text is parsed once more here.
    const auto config = rns::runtime::parse_config("[interfaces]\n" + text);
    const auto common = rns::runtime::read_common_settings(*rns::runtime::interface_section(*config, "Listener"));
    EXPECT_EQ(common.network_name, "mesh net");
    EXPECT_EQ(common.passphrase, "s3cret pass");
    EXPECT_EQ(common.ifac_size, 16u);
  }
  {
    SCOPED_TRACE("backbone client with every option");
    // The values go by position: 15 becomes connect_timeout and 7 max_reconnect_tries, with
    // prefer_ipv6 before them and i2p_tunneled after. Swapping two fields of the struct would show
    // up in the expected text.
    BackboneConnectionArgs args{"Spine", "relay.example.org", 4243, true, 15, 7, true, {"net", "pw", 8}};
    ASSERT_TRUE(backbone_connection_args_valid(args));
    const auto text = backbone_client_lines(args);
    EXPECT_EQ(text,
              "\n  [[Spine]]\n    type = BackboneInterface\n    target_host = relay.example.org\n"
              "    target_port = 4243\n    enabled = true\n    prefer_ipv6 = true\n    connect_timeout = 15\n"
              "    max_reconnect_tries = 7\n    i2p_tunneled = true\n    network_name = net\n    passphrase = pw\n"
              "    ifac_size = 8\n");
    const auto built = std::get<rns::runtime::BackboneSettings>(built_one("[interfaces]\n" + text));
    EXPECT_EQ(built.target_host, "relay.example.org");
    EXPECT_EQ(built.port, 4243);
    EXPECT_EQ(built.prefer_ipv6, true);
    EXPECT_EQ(built.connect_timeout, 15u);
    EXPECT_EQ(built.max_reconnect_tries, 7u);
    EXPECT_TRUE(built.i2p_tunneled);
  }
  {
    SCOPED_TRACE("backbone server with device");
    // The false argument and the empty access code leave no line in the text, while the device,
    // being given, adds one after "enabled".
    const auto text = backbone_server_lines("Spine In", "::", 4244, false, std::string("eth0"), {});
    EXPECT_EQ(text,
              "\n  [[Spine In]]\n    type = BackboneInterface\n    listen_on = ::\n    listen_port = 4244\n"
              "    enabled = true\n    device = eth0\n");
    const auto built = std::get<rns::runtime::BackboneSettings>(built_one("[interfaces]\n" + text));
    EXPECT_EQ(built.listen_on, "::");
    EXPECT_EQ(built.port, 4244);
    EXPECT_EQ(built.device, "eth0");
    // Client and server share the type BackboneInterface and the BackboneSettings struct. What
    // tells them apart is target_host, so a listening section must read back without one.
    EXPECT_FALSE(built.target_host);
  }
  {
    SCOPED_TRACE("automatic with devices and ignored devices");
    // The two devices are written as one value joined by a comma, "eth0,wlan0", and must come back
    // as two entries.
    AutoInterfaceArgs args{"Local", "corvanta", "admin", 29800, 42800, "permanent",
                           std::vector<std::string>{"eth0", "wlan0"}, std::vector<std::string>{"docker0"}, 10000000};
    ASSERT_TRUE(auto_interface_args_valid(args.devices));
    ASSERT_TRUE(auto_interface_args_valid(args.ignored_devices));
    const auto text = auto_interface_lines(args);
    EXPECT_EQ(text,
              "\n  [[Local]]\n    type = AutoInterface\n    enabled = true\n    group_id = corvanta\n"
              "    discovery_scope = admin\n    discovery_port = 29800\n    data_port = 42800\n"
              "    multicast_address_type = permanent\n    devices = eth0,wlan0\n    ignored_devices = docker0\n"
              "    configured_bitrate = 10000000\n");
    const auto built = std::get<rns::runtime::AutoSettings>(built_one("[interfaces]\n" + text));
    EXPECT_EQ(built.group_id, "corvanta");
    EXPECT_EQ(built.discovery_port, 29800);
    EXPECT_EQ(built.data_port, 42800);
    EXPECT_EQ(built.devices, (std::vector<std::string>{"eth0", "wlan0"}));
    EXPECT_EQ(built.ignored_devices, (std::vector<std::string>{"docker0"}));
    EXPECT_EQ(built.configured_bitrate, 10000000u);
  }
  {
    SCOPED_TRACE("an automatic interface with empty device lists writes neither");
    // The devices are present but empty and the ignored devices are not given at all. Both cases
    // must end in no line, as must the other fields left at their defaults.
    AutoInterfaceArgs args{.name = "Bare", .devices = std::vector<std::string>{}};
    EXPECT_EQ(auto_interface_lines(args), "\n  [[Bare]]\n    type = AutoInterface\n    enabled = true\n");
  }
  {
    SCOPED_TRACE("LoRa with airtime limits, map publishing, region and preset");
    // The mode " AP " is padded and an alias, so the text must show "access_point". The power is
    // negative to prove that the sign is kept, and the limits 33.0f and 1.5f must come out as "33"
    // and "1.5".
    LoraSettings lora{.name = "Radio",
                      .port = "/dev/ttyUSB0",
                      .mode = " AP ",
                      .frequency = 868000000,
                      .bandwidth = 250000,
                      .spreading_factor = 9,
                      .coding_rate = 5,
                      .tx_power = -3,
                      .airtime_limit_short = 33.0f,
                      .airtime_limit_long = 1.5f,
                      .publish_to_map = true,
                      .latitude = 52.5,
                      .longitude = -0.1275,
                      .discovery_name = "Hill top",
                      .region = "europe",
                      .preset = "medium_fast"};
    ASSERT_TRUE(lora_interface_args_valid(lora));
    const auto text = lora_interface_section(lora);
    // Publishing to the map is what brings in "discoverable = yes" and, after it, the coordinates
    // and the discovery name.
    EXPECT_EQ(text,
              "\n  [[Radio]]\n    type = RNodeInterface\n    port = /dev/ttyUSB0\n    mode = access_point\n"
              "    frequency = 868000000\n    bandwidth = 250000\n    spreadingfactor = 9\n    codingrate = 5\n"
              "    txpower = -3\n    enabled = true\n    airtime_limit_short = 33\n    airtime_limit_long = 1.5\n"
              "    discoverable = yes\n    latitude = 52.5\n    longitude = -0.1275\n    discovery_name = Hill top\n"
              "    corvanta_region = europe\n    corvanta_preset = medium_fast\n");
    const auto built = std::get<rns::runtime::RNodeSettings>(built_one("[interfaces]\n" + text));
    EXPECT_EQ(built.port, "/dev/ttyUSB0");
    EXPECT_EQ(built.mode, InterfaceMode::AccessPoint);
    EXPECT_EQ(built.radio.frequency, 868000000u);
    EXPECT_EQ(built.radio.bandwidth, 250000u);
    EXPECT_EQ(built.radio.spreading_factor, 9);
    EXPECT_EQ(built.radio.coding_rate, 5);
    EXPECT_EQ(built.radio.txpower, -3);
    // Comparing floats for equality is exact here, since 33 and 1.5 both have an exact binary
    // form.
    EXPECT_EQ(built.airtime.airtime_limit_short, 33.0f);
    EXPECT_EQ(built.airtime.airtime_limit_long, 1.5f);
  }
  {
    SCOPED_TRACE("LoRa unpublished, unknown mode kept trimmed, no coordinates written");
    // Coordinates are given but publishing is not asked for, so the position must stay out of the
    // text.
    LoraSettings lora{.name = "R2", .port = "tcp://10.0.0.9", .mode = " Mesh ", .frequency = 915000000,
                      .bandwidth = 125000, .spreading_factor = 11, .coding_rate = 8, .tx_power = 22,
                      .latitude = 1.0, .longitude = 2.0};
    const auto text = lora_interface_section(lora);
    // A mode that is no known alias loses its outer spaces but keeps its case: " Mesh " becomes
    // "Mesh", not "mesh".
    EXPECT_NE(text.find("    mode = Mesh\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("latitude"), std::string::npos) << text;
    // The prefix covers the region and the preset keys at once, as neither was set.
    EXPECT_EQ(text.find("corvanta_"), std::string::npos) << text;
  }
}

// Widened to double, 0.1f is about 0.10000000149, so config_number has to format a float as a
// float to give "0.1".
TEST(SectionText, NumbersAreWrittenInTheirShortestForm) {
  struct Case {
    double value;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{1.5, "1.5"}, {33, "33"}, {-0.1275, "-0.1275"}, {-180, "-180"}, {0.1, "0.1"}}) {
    EXPECT_EQ(config_number(c.value), c.text);
    // The short text must lose nothing: read back, it has to give the very same double, even for
    // 0.1, which has no exact binary form.
    EXPECT_EQ(std::stod(config_number(c.value)), c.value);
  }
  // A single-precision limit is not widened into its double digits.
  EXPECT_EQ(config_number(0.1f), "0.1");
  EXPECT_EQ(config_number(33.0f), "33");
}

TEST(SectionChecks, NamesValuesAccessCodesAndCoordinates) {
  struct NameCase {
    std::string name;
    bool valid;
  };
  // Brackets, "=" and "#" have a meaning in the file, and control characters are refused up to
  // U+009F, while U+00A0 just above them passes. A name of spaces alone counts as empty. The
  // literals are split before "b" because a hex escape would take that letter as a further digit.
  const std::vector<NameCase> names = {
      {"a=b", false},          {"a#b", false},       {"a[b", false},         {"a]b", false},
      {"a\tb", false},         {"a\xC2\x85" "b", false} /* U+0085 */,        {"a\x7F" "b", false},
      {"a\xC2\x9F" "b", false}, {"", false},          {"   ", false},        {"bad \xFF utf8", false},
      {"My Hub 2", true},      {"Zürich Ост", true}, {"  padded  ", true},  {"a\xC2\xA0" "b", true} /* U+00A0 */,
  };
  for (const auto& c : names) EXPECT_EQ(interface_name_valid(c.name), c.valid) << c.name;

  struct ValueCase {
    std::string value;
    bool valid;
  };
  // The length 3 is given because a string built from the bare literal would end at the zero byte
  // and become a valid "a". Unlike a name, a value may be empty.
  const std::vector<ValueCase> values = {{std::string("a\0b", 3), false}, {"a\nb", false}, {"a\rb", false},
                                         {"pass#word", false},             {"", true},      {"p\xC3\xA4ss w0rd!", true}};
  for (const auto& c : values) EXPECT_EQ(value_text_valid(c.value), c.valid) << c.value;

  struct IfacCase {
    const char* what;
    IfacOptions options;
    bool valid;
  };
  // The size is accepted from 1 to 64, so both ends and their outer neighbours 0 and 65 are tried.
  // Each text case leaves the other fields absent, so only the text under test can decide.
  const std::vector<IfacCase> ifac = {
      {"size 0", {std::nullopt, std::nullopt, 0}, false}, {"size 65", {std::nullopt, std::nullopt, 65}, false},
      {"size 1", {std::nullopt, std::nullopt, 1}, true},  {"size 64", {std::nullopt, std::nullopt, 64}, true},
      {"passphrase with #", {std::nullopt, "a#b", std::nullopt}, false},
      {"network name with LF", {"a\nb", std::nullopt, std::nullopt}, false},
      {"nothing", {}, true},
  };
  for (const auto& c : ifac) EXPECT_EQ(ifac_options_valid(c.options), c.valid) << c.what;

  // Only the host changes between the three checks, so the last one proves that the other fields
  // were not the reason for the first two refusals.
  BackboneConnectionArgs backbone{"Spine", "", 4242};
  EXPECT_FALSE(backbone_connection_args_valid(backbone)) << "empty host";
  backbone.host = "host#1";
  EXPECT_FALSE(backbone_connection_args_valid(backbone)) << "host with #";
  backbone.host = "10.0.0.1";
  EXPECT_TRUE(backbone_connection_args_valid(backbone));
  // The comma separates devices in the written list, so one name "eth0,eth1" would read back as
  // two devices. An empty name is refused too, while an absent list is fine.
  EXPECT_FALSE(auto_interface_args_valid(std::vector<std::string>{"eth0,eth1"}));
  EXPECT_FALSE(auto_interface_args_valid(std::vector<std::string>{""}));
  EXPECT_TRUE(auto_interface_args_valid(std::nullopt));

  // Publishing is on but no coordinates are set, so each case below either supplies them or turns
  // publishing off.
  const LoraSettings base{.name = "Radio", .port = "/dev/ttyACM0", .publish_to_map = true};
  struct LoraCase {
    const char* what;
    LoraSettings settings;
    bool valid;
  };
  // Works on a copy of base, so no case sees the change made by another.
  const auto with = [&](auto change) {
    LoraSettings s = base;
    change(s);
    return s;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The limits themselves, 90 and -180, are valid. NaN needs its own case because each comparison
  // with it is false, so a test for "too small or too large" alone would let it through. The port
  // and preset cases turn publishing off so that missing coordinates cannot be what refuses them.
  const std::vector<LoraCase> lora = {
      {"published without longitude", with([](LoraSettings& s) { s.latitude = 10; }), false},
      {"latitude 90, longitude -180", with([](LoraSettings& s) { s.latitude = 90, s.longitude = -180; }), true},
      {"latitude past 90", with([](LoraSettings& s) { s.latitude = 90.0001, s.longitude = 0; }), false},
      {"longitude NaN", with([&](LoraSettings& s) { s.latitude = 0, s.longitude = nan; }), false},
      {"unpublished without coordinates", with([](LoraSettings& s) { s.publish_to_map = false; }), true},
      {"empty port", with([](LoraSettings& s) { s.publish_to_map = false, s.port.clear(); }), false},
      {"preset with #", with([](LoraSettings& s) { s.publish_to_map = false, s.preset = "x#"; }), false},
  };
  for (const auto& c : lora) EXPECT_EQ(lora_interface_args_valid(c.settings), c.valid) << c.what;
}

// Both functions get the same input, so the normal text and the enum value cannot drift apart.
TEST(InterfaceModeText, NormalisesAliasesAndNeverGivesPointToPoint) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> normal;
    std::optional<InterfaceMode> mode;
  };
  // Absent and blank text both mean "full", whereas point_to_point gives no result at all instead
  // of falling back to it.
  const std::vector<Case> cases = {
      {" AP ", "access_point", InterfaceMode::AccessPoint}, {"Access Point", "access_point", InterfaceMode::AccessPoint},
      {"GW", "gateway", InterfaceMode::Gateway},           {"point_to_point", std::nullopt, std::nullopt},
      {std::nullopt, "full", InterfaceMode::Full},          {"  ", "full", InterfaceMode::Full},
      {"BOUNDARY", "boundary", InterfaceMode::Boundary},   {"roaming", "roaming", InterfaceMode::Roaming},
      {"accesspoint", "access_point", InterfaceMode::AccessPoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    // Keeps an absent mode apart from an empty one. The view points into c.text, which outlives
    // both calls.
    const auto view = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(normalize_interface_mode(view), c.normal);
    EXPECT_EQ(parse_interface_mode(view), c.mode);
  }
}

}  // namespace sections_test
}  // namespace corvanta::runtime
