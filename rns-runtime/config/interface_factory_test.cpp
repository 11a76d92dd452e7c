/*
 * Checks how subsections of a config text become typed interface records or errors, from a whole
 * file down to single keys. Small helpers wrap body lines in a config with one subsection named X,
 * run the factory on it and return the record or the error text, so many tests are tables of input
 * lines and expected outcomes. Error sentences are compared in full, which fixes both the reported
 * field and the check that comes first. The common keys are read apart from the record, and the
 * instance defaults are then laid over them.
 */
#include "rns-runtime/config/interface_factory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "base/log.hpp"
#include "rns-interface/registration.hpp"
#include "rns-runtime/config/instance_settings.hpp"

namespace interface_factory_test {

using namespace rns::runtime;
using Kind = InterfaceConfigError::Kind;

// The subsection "X" of an interfaces section whose body is `lines`.
ConfigSection section_of(const std::string& lines) {
  // Both headers are added here, so lines holds the body alone; a "[[[name]]]" line inside it
  // opens a nested subsection of X.
  auto config = parse_config("[interfaces]\n[[X]]\n" + lines);
  EXPECT_TRUE(config.has_value()) << lines;
  if (!config) return {};
  const ConfigSection* section = interface_section(*config, "X");
  // The section is returned by value, since a pointer into the local config would dangle once this
  // function ends.
  return section ? *section : ConfigSection{};
}

// The name passed here matches the header written by section_of, which is why the expected error
// paths in the tables read "X.key".
std::expected<InterfaceConfig, InterfaceConfigError> synthesize(const std::string& lines) {
  return synthesize_interface("X", section_of(lines));
}

// Unpacks the record variant as Record. An error or a different kind is recorded as a test failure
// and yields a default Record, so std::get is reached only on a match and cannot throw, and the
// caller's comparisons still run.
template <typename Record>
Record record_of(const std::string& lines) {
  auto config = synthesize(lines);
  EXPECT_TRUE(config.has_value()) << lines << (config ? "" : config.error().text());
  if (!config || !std::holds_alternative<Record>(*config)) {
    ADD_FAILURE() << "not the expected kind: " << lines;
    return Record{};
  }
  return std::get<Record>(*config);
}

// Folds both outcomes into one string, so a table column can hold either an error sentence or
// "(accepted)", and a record that comes out where an error is due shows up as a plain mismatch.
std::string error_text(const std::string& lines) {
  auto config = synthesize(lines);
  return config ? "(accepted)" : config.error().text();
}

// The indexes used below are positions of subsections in the text: 17 subsections give 17 results,
// and the three that fail keep their places at 3, 5 and 8. Inserting or moving a subsection shifts
// the later numbers, so names and each index after that point must change with it.
TEST(InterfaceFactoryTest, WholeFileIsWorkedThroughInFileOrderAndBadSubsectionsDoNotSpoilTheOthers) {
  constexpr std::string_view kText = R"(
[reticulum]
  enable_transport = yes

[interfaces]
  [[Default Interface]]
    type = AutoInterface
    enabled = Yes
  [[Uplink]]
    type = TCPClientInterface
    target_host = relay.example.org
    target_port = 4242
    mode = gateway
  [[Listener]]
    type = TCPServerInterface
    listen_port = 4965
  [[Mystery]]
    type = QuantumInterface
  [[Lan]]
    type = UDPInterface
    listen_port = 4242
    forward_ip = 255.255.255.255
  [[Huge Port]]
    type = TCPServerInterface
    listen_port = 70000
  [[Garlic]]
    type = I2PInterface
    peers = abc.b32.i2p, def.b32.i2p
  [[Spine]]
    type = BackboneInterface
    remote = backbone.example.org
    target_port = 4243
  [[Switched Off]]
    type = TCPClientInterface
    enabled = no
  [[Child]]
    type = PipeInterface
    command = /usr/bin/modem --fast
  [[Shared]]
    type = LocalInterface
  [[Wire]]
    type = SerialInterface
    port = /dev/ttyUSB0
  [[Tnc]]
    type = KISSInterface
    port = /dev/ttyUSB1
  [[Packet]]
    type = AX25KISSInterface
    port = /dev/ttyUSB2
    callsign = N0CALL
    ssid = 7
  [[Lora]]
    type = RNodeInterface
    port = /dev/ttyACM0
    frequency = 867200000
    bandwidth = 125000
    spreadingfactor = 8
    codingrate = 5
    txpower = 7
  [[Pocket Lora]]
    type = RNodeInterface
    port = ble://RNode A1B2
    frequency = 433000000
    bandwidth = 62500
    spreadingfactor = 9
    codingrate = 6
    tx_power = 14
  [[Multi]]
    type = RNodeMultiInterface
    port = /dev/ttyACM1
    [[[High]]]
      vport = 1
      frequency = 868000000
      bandwidth = 125000
      spreadingfactor = 7
      codingrate = 5
      txpower = 10
    [[[Low]]]
      vport = 0
      frequency = 433000000
      bandwidth = 125000
      spreadingfactor = 12
      codingrate = 8
      txpower = 17
      mode = boundary
)";
  auto config = parse_config(kText);
  ASSERT_TRUE(config.has_value()) << config.error().text();
  auto results = synthesize_interfaces(*config);

  const std::vector<std::string> names = {"Default Interface",
                                          "Uplink",
                                          "Listener",
                                          "Mystery",
                                          "Lan",
                                          "Huge Port",
                                          "Garlic",
                                          "Spine",
                                          "Switched Off",
                                          "Child",
                                          "Shared",
                                          "Wire",
                                          "Tnc",
                                          "Packet",
                                          "Lora",
                                          "Pocket Lora",
                                          "Multi"};
  // This has to be an ASSERT: the loop and the fixed indexes below would read past the end of a
  // shorter result.
  ASSERT_EQ(results.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(results[i].name, names[i]);

  // A failed ASSERT inside a lambda leaves the lambda, not the test, so one wrong entry is
  // reported under its own name and the others are still checked. It also keeps error() from being
  // called on a result that holds a record.
  auto expect_error = [&](size_t i, Kind kind, const std::string& text) {
    SCOPED_TRACE(names[i]);
    ASSERT_FALSE(results[i].config.has_value());
    EXPECT_EQ(results[i].config.error().kind, kind);
    EXPECT_EQ(results[i].config.error().text(), text);
  };
  expect_error(3, Kind::UnknownType, "unknown interface type: QuantumInterface");
  expect_error(5, Kind::InvalidField, "invalid value for 'Huge Port.listen_port': 70000 is not a valid port (0-65535)");
  expect_error(8, Kind::Disabled, "interface disabled: Switched Off");

  auto get = [&](size_t i) -> const InterfaceConfig& {
    EXPECT_TRUE(results[i].config.has_value()) << names[i];
    return *results[i].config;
  };
  // The designated initialisers name just the members the text sets and the rest keep the struct's
  // defaults. The equality therefore also shows that reading left the other members alone. The
  // same holds for the other records built this way below.
  EXPECT_EQ(std::get<AutoSettings>(get(0)), (AutoSettings{.name = "Default Interface"}));
  // The expected TCP record starts from the same constructor function the library offers and then
  // gets the one key the text adds, so its other defaults need not be repeated here.
  auto uplink = rns::iface::new_tcp_client_config("Uplink", "relay.example.org", 4242);
  uplink.mode = InterfaceMode::Gateway;
  EXPECT_EQ(std::get<TcpClientConfig>(get(1)), uplink);
  // Listener gives no listen_ip, and the address becomes 0.0.0.0.
  EXPECT_EQ(std::get<TcpServerConfig>(get(2)), rns::iface::new_tcp_server_config("Listener", "0.0.0.0", 4965));
  EXPECT_EQ(std::get<UdpSettings>(get(4)),
            (UdpSettings{.name = "Lan", .listen_port = 4242, .forward_ip = "255.255.255.255"}));
  EXPECT_EQ(std::get<I2PSettings>(get(6)).peers, (std::vector<std::string>{"abc.b32.i2p", "def.b32.i2p"}));
  // Spine is written with remote and target_port, which end up in target_host and port: they are
  // alternative keys of this kind.
  EXPECT_EQ(std::get<BackboneSettings>(get(7)),
            (BackboneSettings{.name = "Spine", .target_host = "backbone.example.org", .port = 4243}));
  EXPECT_EQ(std::get<PipeSettings>(get(9)), (PipeSettings{.name = "Child", .command = "/usr/bin/modem --fast"}));
  EXPECT_EQ(std::get<LocalSettings>(get(10)), (LocalSettings{.name = "Shared"}));
  EXPECT_EQ(std::get<SerialSettings>(get(11)), (SerialSettings{.name = "Wire", .port = "/dev/ttyUSB0"}));
  EXPECT_EQ(std::get<KissSettings>(get(12)), (KissSettings{.name = "Tnc", .port = "/dev/ttyUSB1"}));
  EXPECT_EQ(std::get<AX25KissSettings>(get(13)),
            (AX25KissSettings{.name = "Packet", .port = "/dev/ttyUSB2", .callsign = "N0CALL", .ssid = 7}));
  // radio is filled by position: frequency, bandwidth, spreading factor, coding rate, transmit
  // power. The values are plain numbers, so two swapped entries would still compile and only the
  // comparison would show it.
  EXPECT_EQ(std::get<RNodeSettings>(get(14)),
            (RNodeSettings{.name = "Lora", .port = "/dev/ttyACM0", .radio = {867200000, 125000, 8, 5, 7}}));
  EXPECT_EQ(std::get<BleRNodeSettings>(get(15)).rnode,
            (RNodeSettings{.name = "Pocket Lora", .port = "ble://RNode A1B2", .radio = {433000000, 62500, 9, 6, 14}}));
  const auto& multi = std::get<RNodeMultiSettings>(get(16));
  EXPECT_EQ(multi.port, "/dev/ttyACM1");
  // The text gives Multi no speed, so this is the default.
  EXPECT_EQ(multi.speed, 115200u);
  ASSERT_EQ(multi.subinterfaces.size(), 2u);
  // Low comes after High in the text but first in the record, because subinterfaces are ordered by
  // vport, 0 before 1. Low carries its own mode, while High keeps the default one.
  EXPECT_EQ(multi.subinterfaces[0],
            (RNodeSubinterfaceSettings{
                .name = "Low", .mode = InterfaceMode::Boundary, .vport = 0, .radio = {433000000, 125000, 12, 8, 17}}));
  EXPECT_EQ(multi.subinterfaces[1],
            (RNodeSubinterfaceSettings{.name = "High", .vport = 1, .radio = {868000000, 125000, 7, 5, 10}}));

  // The start reads the common keys of each kept record from its subsection again.
  auto settings = read_instance_settings(*config, std::nullopt);
  ASSERT_TRUE(settings.has_value());
  CommonInterfaceSettings common = read_common_settings(*interface_section(*config, "Uplink"));
  apply_instance_interface_defaults(common, *settings);
  // The members are target, penalty and grace. Uplink writes none of the announce rate keys and
  // the file enables transport, so the three values come from the instance defaults.
  EXPECT_EQ(common.announce_rate, (AnnounceRateSettings{3600, 0, 5}));
}

// A config without an [interfaces] section is valid input: the outcome is an empty list, not an
// error.
TEST(InterfaceFactoryTest, NoInterfacesSectionConfiguresNothing) {
  auto config = parse_config("[reticulum]\nshare_instance = no\n");
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(synthesize_interfaces(*config).empty());
}

// Rows that break two rules show which check comes first. An unknown type that is switched off
// reports "disabled", so the switches precede the type; ifac_size = 0 without any type reports the
// size, so the size precedes the type as well. Reordering the checks in the factory would change
// these sentences.
TEST(InterfaceFactoryTest, SwitchesSizeAndTypeAreCheckedInThatOrder) {
  struct Case {
    const char* lines;
    const char* text;  // "(accepted)" when a record comes out
  };
  // A readable "no" in either enabled or interface_enabled is enough to disable, whatever the
  // other one says, and an unreadable "maybe" is passed over. An unquoted comma makes type a list,
  // which counts as missing. Type words are matched with their case, unlike mode words, so
  // tcpclientinterface is unknown.
  const Case cases[] = {
      {"type = LocalInterface\nenabled = no\ninterface_enabled = yes\n", "interface disabled: X"},
      {"type = LocalInterface\nenabled = maybe\ninterface_enabled = no\n", "interface disabled: X"},
      {"type = LocalInterface\ninterface_enabled = YES\n", "(accepted)"},
      {"type = LocalInterface\n", "(accepted)"},
      {"type = NoSuchInterface\nenabled = off\n", "interface disabled: X"},
      {"ifac_size = 0\n", "invalid value for 'X.ifac_size': 0 is out of range (1-64 bytes)"},
      {"type = LocalInterface\nifac_size = 65\n", "invalid value for 'X.ifac_size': 65 is out of range (1-64 bytes)"},
      {"type = LocalInterface\nifac_size = 64\n", "(accepted)"},
      {"type = LocalInterface\nifac_size = eight\n", "(accepted)"},
      {"enabled = yes\n", "missing required field 'type' for interface 'X'"},
      {"type = a, list\n", "missing required field 'type' for interface 'X'"},
      {"type = tcpclientinterface\n", "unknown interface type: tcpclientinterface"},
      {"type = RNodeInterface\n", "missing required field 'port' for interface 'X'"},
      {"type = RNodeInterface\nport = androidusb://1234/5678\n",
       "interface disabled: RNodeInterface 'X' is an Android USB-OTG entry \u2014 skipped at startup; re-add from "
       "the UI after plugging the device in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(error_text(c.lines), c.text);
  }
}

// Each spelling of the lookup table appears here, some in mixed case. The words go straight to the
// function and not through parse_config, so the blank in front of " full" is still there when it
// is matched, and the word is refused.
TEST(InterfaceFactoryTest, ModeWordsAreMatchedAfterLowerCasing) {
  struct Case {
    const char* word;
    std::optional<InterfaceMode> mode;
  };
  const Case cases[] = {
      {"full", InterfaceMode::Full},
      {"PointToPoint", InterfaceMode::PointToPoint},
      {"point_to_point", InterfaceMode::PointToPoint},
      {"AP", InterfaceMode::AccessPoint},
      {"access_point", InterfaceMode::AccessPoint},
      {"AccessPoint", InterfaceMode::AccessPoint},
      {"roaming", InterfaceMode::Roaming},
      {"BOUNDARY", InterfaceMode::Boundary},
      {"gw", InterfaceMode::Gateway},
      {"Gateway", InterfaceMode::Gateway},
      {"internal", InterfaceMode::Internal},
      {"point to point", std::nullopt},
      {" full", std::nullopt},
      {"", std::nullopt},
      {"\u0130nternal", std::nullopt},  // capital I with dot lower-cases to two code points
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(parse_interface_mode(c.word), c.mode);
  }
}

// The presence of interface_mode settles the matter: with the unknown word bogus the mode becomes
// Full, and mode = gateway is not consulted. A value with an unquoted comma is a list, does not
// read as text and leaves Full too.
TEST(InterfaceFactoryTest, InterfaceModeWinsOverModeEvenWhenUnknown) {
  struct Case {
    const char* lines;
    InterfaceMode mode;
  };
  const Case cases[] = {
      {"mode = AP\n", InterfaceMode::AccessPoint},
      {"interface_mode = bogus\nmode = gateway\n", InterfaceMode::Full},
      {"interface_mode = roaming\nmode = gateway\n", InterfaceMode::Roaming},
      {"mode = a, b\n", InterfaceMode::Full},
      {"", InterfaceMode::Full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(record_of<LocalSettings>(std::string("type = LocalInterface\n") + c.lines).mode, c.mode);
  }
}

// The expected numbers are written as literals, not derived from either enum, so a reordering that
// changes what the transport receives fails here. Gateway must stay 2 and AccessPoint 3.
TEST(InterfaceFactoryTest, ModesReachTheTransportUnderItsNumbers) {
  struct Case {
    InterfaceMode mode;
    int number;
  };
  const Case cases[] = {
      {InterfaceMode::Full, 0},        {InterfaceMode::PointToPoint, 1}, {InterfaceMode::Gateway, 2},
      {InterfaceMode::AccessPoint, 3}, {InterfaceMode::Roaming, 4},      {InterfaceMode::Boundary, 5},
      {InterfaceMode::Internal, 6},
  };
  for (const auto& c : cases) {
    // The streamed value is the config-side number of the mode, which tells the failing row apart,
    // as there is no SCOPED_TRACE in this loop.
    EXPECT_EQ(static_cast<int>(rns::iface::transport_mode(c.mode)), c.number) << static_cast<int>(c.mode);
  }
}

// Calls the factories directly, so a change of wording fails here independently of any parsing.
// missing_field takes the interface name first and the key second, while its sentence names the
// key first; both are string views, so swapped arguments would compile and just produce a wrong
// sentence.
TEST(InterfaceFactoryTest, ErrorTextsAreTheDisplayForms) {
  EXPECT_EQ(InterfaceConfigError::unknown_type("Foo").text(), "unknown interface type: Foo");
  EXPECT_EQ(InterfaceConfigError::missing_field("Radio 1", "port").text(),
            "missing required field 'port' for interface 'Radio 1'");
  EXPECT_EQ(InterfaceConfigError::invalid_field("Radio 1.ifac_size", "65 is out of range (1-64 bytes)").text(),
            "invalid value for 'Radio 1.ifac_size': 65 is out of range (1-64 bytes)");
  EXPECT_EQ(InterfaceConfigError::disabled("Radio 1").text(), "interface disabled: Radio 1");
}

TEST(InterfaceFactoryTest, CommonKeysOfAnEmptySubsectionAreTheDefaults) {
  CommonInterfaceSettings common = read_common_settings(ConfigSection{});
  // Equality with a default-built struct would still hold if a default changed on both sides, so
  // the lines below also spell out the values themselves.
  EXPECT_EQ(common, CommonInterfaceSettings{});
  EXPECT_EQ(common.ifac_size, 8u);
  EXPECT_TRUE(common.outgoing);
  EXPECT_FALSE(common.recursive_prs);
  EXPECT_TRUE(common.announces_from_internal);
  // Joins the optionals in one condition: a single one that holds a value, even zero, fails the
  // line.
  EXPECT_FALSE(common.announce_cap || common.bitrate || common.announce_rate.target || common.announce_rate.grace);
}

// Reading the common keys has no error path: a value that is unreadable or out of range leaves the
// default. ifac_size = 65 shows the contrast, since the factory refuses the same line with an
// error while here the size stays 8.
TEST(InterfaceFactoryTest, CommonKeysAreReadLeniently) {
  struct Case {
    const char* lines;
    std::function<void(CommonInterfaceSettings&)> expect;  // applied to the defaults
  };
  // A row with an empty function body says that its line must change nothing. announce_cap is
  // written as a percentage and kept as a fraction, so 2.5 becomes 0.025 and 100 becomes 1.0,
  // while 0, 150 and nan are ignored. A grace of 4294967296, one more than 32 bits can hold, is
  // dropped and not cut to 0. The network_name rows show that a comma needs quotes to stay part of
  // a text.
  const Case cases[] = {
      {"announce_cap = 0\n", [](auto&) {}},
      {"announce_cap = 150\n", [](auto&) {}},
      {"announce_cap = nan\n", [](auto&) {}},
      {"announce_cap = 100\n", [](auto& s) { s.announce_cap = 1.0; }},
      {"announce_cap = 2.5\n", [](auto& s) { s.announce_cap = 0.025; }},
      {"announce_rate_target = 60\n",
       [](auto& s) {
         // A target given alone sets penalty and grace to 0 instead of leaving them unset. This
         // matters later: instance defaults find nothing left to fill in such a rate.
         s.announce_rate = {60, 0, 0};
       }},
      {"announce_rate_target = 60\nannounce_rate_grace = 3\nannounce_rate_penalty = 9\n",
       [](auto& s) {
         s.announce_rate = {60, 9, 3};
       }},
      {"announce_rate_grace = 3\n", [](auto& s) { s.announce_rate.grace = 3; }},
      {"announce_rate_grace = 4294967296\n", [](auto&) {}},
      {"announce_rate_target = -5\n", [](auto&) {}},
      {"network_name = alpha, beta\n", [](auto&) {}},
      {"network_name = \"alpha, beta\"\n", [](auto& s) { s.network_name = "alpha, beta"; }},
      {"networkname = \"\"\nnetwork_name = other\n", [](auto& s) { s.network_name = ""; }},
      {"pass_phrase = secret\n", [](auto& s) { s.passphrase = "secret"; }},
      {"ifac_size = 16\n", [](auto& s) { s.ifac_size = 16; }},
      {"ifac_size = eight\n", [](auto&) {}},
      {"ifac_size = 65\n", [](auto&) {}},
      {"ingress_control = true\n", [](auto&) {}},
      {"ingress_control = false\negress_control = on\n",
       [](auto& s) {
         s.ingress.ingress_control = false;
         s.ingress.egress_control = true;
       }},
      {"ic_burst_freq = 12.5\nic_max_held_announces = 10\nec_pr_freq = slow\n",
       [](auto& s) {
         s.ingress.ic_burst_freq = 12.5;
         s.ingress.ic_max_held_announces = 10;
       }},
      {"outgoing = no\nrecursive_prs = yes\nannounces_from_internal = off\nbitrate = 1200\n",
       [](auto& s) {
         s.outgoing = false;
         s.recursive_prs = true;
         s.announces_from_internal = false;
         s.bitrate = 1200;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    CommonInterfaceSettings expected;
    c.expect(expected);
    // Must follow the row's edit, or the copy would miss the announce rate the row just set. The
    // record comparison includes this member.
    expected.written_announce_rate = expected.announce_rate;  // no instance defaults yet
    EXPECT_EQ(read_common_settings(section_of(c.lines)), expected);
  }
}

TEST(InterfaceFactoryTest, InstanceDefaultsFillOnlyWhatTheInterfaceLeavesUnset) {
  InstanceSettings instance;
  instance.enable_transport = true;
  instance.default_ar_target = 900;
  instance.ingress_defaults.ic_burst_freq = 20.0;
  instance.ingress_defaults.egress_control = true;
  CommonInterfaceSettings own = read_common_settings(section_of("announce_rate_target = 60\nic_burst_freq = 4\n"));
  // The interface wrote a target of 60, so neither the instance target of 900 nor a default grace
  // gets into its rate, which stays {60, 0, 0}. Its burst frequency of 4 also stands against 20,
  // while egress_control, which it left unset, becomes true.
  apply_instance_interface_defaults(own, instance);
  EXPECT_EQ(own.announce_rate, (AnnounceRateSettings{60, 0, 0}));
  EXPECT_EQ(own.ingress.ic_burst_freq, 4.0);
  EXPECT_EQ(own.ingress.egress_control, true);

  CommonInterfaceSettings bare;
  apply_instance_interface_defaults(bare, instance);
  // With no rate keys of its own the interface takes the instance target of 900, together with
  // penalty 0 and grace 5.
  EXPECT_EQ(bare.announce_rate, (AnnounceRateSettings{900, 0, 5}));
  // The instance target of 900 is still set at this point; switching transport off is enough to
  // keep the announce rate defaults from being applied, so the rate stays empty.
  instance.enable_transport = false;
  CommonInterfaceSettings no_transport;
  apply_instance_interface_defaults(no_transport, instance);
  EXPECT_EQ(no_transport.announce_rate, AnnounceRateSettings{});
}

// A bad port has two outcomes. A number above 65535 gives an invalid-value error that quotes it,
// while text that is not a number counts as absent, which for a required key such as target_port
// becomes a missing-field error. For the optional forward_port, a number too long for 64 bits is
// therefore accepted as absent, although 65536 is refused.
TEST(InterfaceFactoryTest, IpKindsRefuseMissingAndOutOfRangeKeys) {
  struct Case {
    const char* lines;
    const char* text;
  };
  // The scope and address type errors quote the word after trimming and lower-casing, so " Planet
  // " is reported as planet, and their path has no interface name in front. Backbone errors name
  // port even when the text used target_port, because the alternatives are reported under one key.
  const Case cases[] = {
      {"type = TCPClientInterface\ntarget_host = h\ntarget_port = 70000\n",
       "invalid value for 'X.target_port': 70000 is not a valid port (0-65535)"},
      {"type = TCPClientInterface\ntarget_host = h\ntarget_port = abc\n",
       "missing required field 'target_port' for interface 'X'"},
      {"type = TCPClientInterface\n", "missing required field 'target_host' for interface 'X'"},
      {"type = TCPClientInterface\ntarget_host = h\ntarget_port = 1\nfixed_mtu = 499\n",
       "invalid value for 'X.fixed_mtu': 499 is below the protocol MTU of 500"},
      {"type = TCPServerInterface\n", "missing required field 'listen_port' for interface 'X'"},
      {"type = UDPInterface\nforward_port = 99999999999999999999999\n", "(accepted)"},
      {"type = UDPInterface\nforward_port = 65536\n",
       "invalid value for 'X.forward_port': 65536 is not a valid port (0-65535)"},
      {"type = AutoInterface\ndiscovery_scope = planet\n",
       "invalid value for 'discovery_scope': unknown discovery scope: planet"},
      {"type = AutoInterface\ndiscovery_scope = \" Planet \"\n",
       "invalid value for 'discovery_scope': unknown discovery scope: planet"},
      {"type = AutoInterface\nmulticast_address_type = Sticky\n",
       "invalid value for 'multicast_address_type': unknown multicast address type: sticky"},
      {"type = AutoInterface\ndata_port = 65536\n",
       "invalid value for 'X.data_port': 65536 is not a valid port (0-65535)"},
      {"type = I2PInterface\ni2p_sam_port = 100000\n",
       "invalid value for 'X.i2p_sam_port': 100000 is not a valid port (0-65535)"},
      {"type = BackboneInterface\nremote = h\n", "missing required field 'port' for interface 'X'"},
      {"type = BackboneInterface\ntarget_port = 65536\n",
       "invalid value for 'X.port': 65536 is not a valid port (0-65535)"},
      {"type = PipeInterface\n", "missing required field 'command' for interface 'X'"},
      {"type = LocalInterface\nport = 65536\n", "invalid value for 'X.port': 65536 is not a valid port (0-65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(error_text(c.lines), c.text);
  }
}

TEST(InterfaceFactoryTest, TcpKindsOverwriteTheConstructorDefaults) {
  // A fixed_mtu of 500 is the lowest one accepted; the table above shows 499 being refused. Each
  // optional key in this text must replace what the constructor function set.
  auto client = record_of<TcpClientConfig>(
      "type = TCPClientInterface\ntarget_host = h\ntarget_port = 4242\nkiss_framing = yes\nconnect_timeout = 9\n"
      "fixed_mtu = 500\nmax_reconnect_tries = 3\n");
  auto expected = rns::iface::new_tcp_client_config("X", "h", 4242);
  expected.kiss_framing = true;
  expected.connect_timeout = 9;
  expected.fixed_mtu = 500;
  expected.max_reconnect_tries = 3;
  EXPECT_EQ(client, expected);
  // Unreadable or too wide for 32 bits: ignored, never cut down.
  for (const char* mtu : {"big", "4294967796"}) {
    // 4294967796 is 4294967296 + 500, so cutting it to 32 bits would give 500, an acceptable MTU
    // that no range check would catch. The field must stay empty instead.
    SCOPED_TRACE(mtu);
    auto ignored = record_of<TcpClientConfig>(std::string("type = TCPClientInterface\ntarget_host = h\n") +
                                              "target_port = 1\nfixed_mtu = " + mtu + "\n");
    EXPECT_FALSE(ignored.fixed_mtu.has_value());
  }

  // Port 0 is within the accepted range of 0 to 65535, so a listener may be configured with it.
  auto server = record_of<TcpServerConfig>(
      "type = TCPServerInterface\nlisten_ip = ::1\nlisten_port = 0\nprefer_ipv6 = true\ndevice = eth0\n");
  auto expected_server = rns::iface::new_tcp_server_config("X", "::1", 0);
  expected_server.prefer_ipv6 = true;
  expected_server.device = "eth0";
  EXPECT_EQ(server, expected_server);
}

// A listener's slots come from its section; a value that does not read, or 0, leaves the default.
TEST(InterfaceFactoryTest, ListenersReadMaxPeersFromTheirSection) {
  struct Case {
    const char* line;
    std::optional<size_t> read;
  };
  // The number grammar allows a plus sign, so +12 reads as 12, but not a minus sign. The last row
  // has more digits than 64 bits can hold and counts as unreadable.
  const Case cases[] = {
      {"", std::nullopt},
      {"max_peers = 10000\n", 10000},
      {"max_peers = +12\n", 12},
      {"max_peers = 0\n", std::nullopt},
      {"max_peers = many\n", std::nullopt},
      {"max_peers = -5\n", std::nullopt},
      {"max_peers = 99999999999999999999999\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto server = record_of<TcpServerConfig>(std::string("type = TCPServerInterface\nlisten_port = 1\n") + c.line);
    // The two kinds keep the default differently: the TCP record holds a number with
    // kMaxListenerPeers already filled in, while the backbone record holds an optional that stays
    // empty. The same input is therefore compared with value_or here and with the bare optional
    // below.
    EXPECT_EQ(server.max_peers, c.read.value_or(rns::iface::kMaxListenerPeers));
    auto backbone = record_of<BackboneSettings>(std::string("type = BackboneInterface\nport = 1\n") + c.line);
    EXPECT_EQ(backbone.max_peers, c.read);
  }
}

TEST(InterfaceFactoryTest, AutoInterfaceReadsScopesAndDeviceLists) {
  auto with = [](const std::string& lines) { return record_of<AutoSettings>("type = AutoInterface\n" + lines); };
  EXPECT_EQ(with(""), AutoSettings{.name = "X"});
  // The quotes carry the blanks through the config parser, so it is the factory's own trimming and
  // lower-casing that make this match.
  EXPECT_EQ(with("discovery_scope = \" Site \"\n").discovery_scope, AutoDiscoveryScope::Site);
  // Both spellings, with z and with s, have to lead to the same scope.
  EXPECT_EQ(with("discovery_scope = organization\n").discovery_scope, AutoDiscoveryScope::Organisation);
  EXPECT_EQ(with("multicast_address_type = PERM\n").multicast_address_type, MulticastAddressType::Permanent);
  // Five ways of writing the two devices must agree. An unquoted comma gives a list and a quoted
  // one a single text that read_list cuts by itself; items that are blank after trimming, as
  // between two commas or after a trailing one, are dropped.
  const std::vector<std::string> two = {"eth0", "wlan0"};
  for (const char* devices :
       {"eth0,wlan0", "\"eth0,wlan0\"", "eth0, wlan0,", " eth0 ,  wlan0 ", "\" eth0 ,, wlan0\""}) {
    SCOPED_TRACE(devices);
    EXPECT_EQ(with(std::string("devices = ") + devices + "\n").devices, two);
  }
  // configured_bitrate is present but does not read as a number, so the 5 from bitrate is used.
  EXPECT_EQ(with("ignored_devices = lo\nbitrate = 5\nconfigured_bitrate = x\n"),
            (AutoSettings{.name = "X", .ignored_devices = {"lo"}, .configured_bitrate = 5}));
}

TEST(InterfaceFactoryTest, BackbonePipeUdpAndLocalTakeTheirDefaults) {
  EXPECT_EQ(record_of<BackboneSettings>("type = BackboneInterface\nport = 4242\n"),
            (BackboneSettings{.name = "X", .port = 4242}));
  // Where alternatives compete, target_host wins over remote, and port = no is unreadable, so
  // listen_port supplies the 9.
  EXPECT_EQ(record_of<BackboneSettings>("type = BackboneInterface\nremote = r\ntarget_host = t\nlisten_port = 9\n"
                                        "port = no\nprefer_ipv6 = no\ni2p_tunneled = yes\n"),
            (BackboneSettings{.name = "X", .target_host = "t", .port = 9, .prefer_ipv6 = false, .i2p_tunneled = true}));
  // A delay of -1 does not read as an unsigned number, which leaves the default of 5 and raises no
  // error.
  EXPECT_EQ(record_of<PipeSettings>("type = PipeInterface\ncommand = cat\nrespawn_delay = -1\n").respawn_delay, 5u);
  EXPECT_EQ(record_of<UdpSettings>("type = UDPInterface\n"), UdpSettings{.name = "X"});
  EXPECT_EQ(record_of<LocalSettings>("type = LocalInterface\n").port, 37428);
  EXPECT_EQ(record_of<I2PSettings>("type = I2PInterface\n"), I2PSettings{.name = "X"});
}

TEST(InterfaceFactoryTest, SerialKindsTakeAlternativesAndDefaults) {
  auto serial = [](const std::string& lines) {
    return record_of<SerialSettings>("type = SerialInterface\nport = /dev/ttyS0\n" + lines);
  };
  EXPECT_EQ(serial("data_bits = 7\n").databits, 7);
  // An alternative key helps even when the first one is present: "seven" does not read, so the
  // search goes on to data_bits.
  EXPECT_EQ(serial("databits = seven\ndata_bits = 7\n").databits, 7);
  EXPECT_EQ(serial("baud_rate = 57600\nparity = E\nstop_bits = 2\n"),
            (SerialSettings{.name = "X", .port = "/dev/ttyS0", .speed = 57600, .parity = "E", .stopbits = 2}));
  // Too wide for the field: the default, never a truncated number.
  EXPECT_EQ(serial("speed = 1099511627776\ndatabits = 264\n"), (SerialSettings{.name = "X", .port = "/dev/ttyS0"}));
  // 1099511627776 is 2 to the power of 40, too wide for the field, so speed is passed over like
  // unreadable text and baud_rate gets its turn. A truncated read would have given 0 and hidden
  // baud_rate.
  EXPECT_EQ(serial("speed = 1099511627776\nbaud_rate = 19200\n").speed, 19200u);

  auto kiss = record_of<KissSettings>(
      "type = KISSInterface\nport = p\npersistence = 300\nid_interval = 600\n"
      "id_callsign = N0CALL\nflow_control = yes\n");
  EXPECT_EQ(kiss, (KissSettings{
                      .name = "X", .port = "p", .flow_control = true, .id_interval = 600, .id_callsign = "N0CALL"}));
  EXPECT_EQ(kiss.preamble, 350u);
  EXPECT_EQ(kiss.txtail, 20u);
  // The text asks for 300, which this kind does not take, so the default stands. The AX.25 kind
  // below keeps the same 300.
  EXPECT_EQ(kiss.persistence, 64);
  EXPECT_EQ(kiss.slottime, 20u);

  EXPECT_EQ(record_of<AX25KissSettings>("type = AX25KISSInterface\nport = p\ncallsign = c\nssid = 15\n"
                                        "persistence = 300\n"),
            (AX25KissSettings{.name = "X", .port = "p", .callsign = "c", .ssid = 15, .persistence = 300}));
}

TEST(InterfaceFactoryTest, SerialAndRadioKindsRefuseMissingAndOutOfRangeKeys) {
  // Holds the required radio keys except txpower, so a row can leave that one missing or append
  // its own value.
  const std::string radio = "frequency = 868000000\nbandwidth = 125000\nspreadingfactor = 8\ncodingrate = 5\n";
  struct Case {
    std::string lines;
    const char* text;
  };
  // An ssid that is not a number is missing, but 16, -1 and 256 are numbers and are reported with
  // the value as written, so the range check has to see it before any narrowing. A txpower of 300
  // is instead treated as absent, hence missing. The airtime errors use the long key name even if
  // lt_alock was written. nan must be refused explicitly or by a test for being inside the range,
  // because it compares false with both bounds.
  const Case cases[] = {
      {"type = SerialInterface\n", "missing required field 'port' for interface 'X'"},
      {"type = KISSInterface\nport = a, b\n", "missing required field 'port' for interface 'X'"},
      {"type = AX25KISSInterface\nport = p\nssid = 1\n", "missing required field 'callsign' for interface 'X'"},
      {"type = AX25KISSInterface\nport = p\ncallsign = c\n", "missing required field 'ssid' for interface 'X'"},
      {"type = AX25KISSInterface\nport = p\ncallsign = c\nssid = seven\n",
       "missing required field 'ssid' for interface 'X'"},
      {"type = AX25KISSInterface\nport = p\ncallsign = c\nssid = 16\n",
       "invalid value for 'X.ssid': 16 is outside 0..=15"},
      {"type = AX25KISSInterface\nport = p\ncallsign = c\nssid = -1\n",
       "invalid value for 'X.ssid': -1 is outside 0..=15"},
      {"type = AX25KISSInterface\nport = p\ncallsign = c\nssid = 256\n",
       "invalid value for 'X.ssid': 256 is outside 0..=15"},
      {"type = RNodeInterface\nport = p\n", "missing required field 'frequency' for interface 'X'"},
      {"type = RNodeInterface\nport = p\n" + radio, "missing required field 'txpower' for interface 'X'"},
      {"type = RNodeInterface\nport = p\nfrequency = 1\nbandwidth = 1\nspreadingfactor = 1\ncoding_rate = five\n",
       "missing required field 'codingrate' for interface 'X'"},
      {"type = RNodeInterface\nport = p\n" + radio + "txpower = 300\n",
       "missing required field 'txpower' for interface 'X'"},
      {"type = RNodeInterface\nport = p\n" + radio + "txpower = 5\nairtime_limit_short = 150\n",
       "invalid value for 'X.airtime_limit_short': 150 is outside 0..=100 percent"},
      {"type = RNodeInterface\nport = ble://p\n" + radio + "txpower = 5\nlt_alock = -0.5\n",
       "invalid value for 'X.airtime_limit_long': -0.5 is outside 0..=100 percent"},
      {"type = RNodeInterface\nport = p\n" + radio + "txpower = 5\nairtime_limit_long = nan\n",
       "invalid value for 'X.airtime_limit_long': nan is outside 0..=100 percent"},
      {"type = RNodeMultiInterface\n", "missing required field 'port' for interface 'X'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(error_text(c.lines), c.text);
  }
}

// A plain RNode takes its radio numbers without range checks, so frequency 0 and power 50 are
// accepted, whereas the multi kind refuses both. When txpower and tx_power are both readable,
// txpower wins, here 50 over 3.
TEST(InterfaceFactoryTest, RNodeRadioValuesAreTakenUncheckedWithAlternatives) {
  auto rnode = record_of<RNodeSettings>(
      "type = RNodeInterface\nport = tcp://10.0.0.2\nfrequency = 0\nbandwidth = 125000\nspreading_factor = 7\n"
      "coding_rate = 6\ntxpower = 50\ntx_power = 3\nst_alock = 20\nairtime_limit_long = 100\nflow_control = on\n"
      "id_interval = 600\nid_callsign = N0CALL\n");
  EXPECT_EQ(rnode, (RNodeSettings{.name = "X",
                                  .port = "tcp://10.0.0.2",
                                  .radio = {0, 125000, 7, 6, 50},
                                  .airtime = {true, 20.0f, 100.0f},
                                  .id_interval = 600,
                                  .id_callsign = "N0CALL"}));
  // "x" is unreadable, so tx_power is used, and a negative power is a valid reading for this kind.
  EXPECT_EQ(record_of<RNodeSettings>("type = RNodeInterface\nport = p\nfrequency = 1\nbandwidth = 2\n"
                                     "spreadingfactor = 3\ncodingrate = 4\ntxpower = x\ntx_power = -14\n")
                .radio.txpower,
            -14);
}

// The lines of an RNodeMultiInterface subsection X with the given subinterfaces.
std::string multi(const std::string& subinterfaces) {
  // The subinterfaces have to come last: a key written after a "[[[name]]]" header belongs to that
  // subinterface and no longer to the parent.
  return "type = RNodeMultiInterface\nport = /dev/ttyACM0\n" + subinterfaces;
}

// Writes a complete subinterface whose values are within the limits, so a test sees just the
// effect of the vport it chose and of the lines in extra.
std::string sub(const std::string& name, int vport, const std::string& extra = "") {
  return "[[[" + name + "]]]\nvport = " + std::to_string(vport) +
         "\nfrequency = 868000000\nbandwidth = 125000\nspreadingfactor = 8\ncodingrate = 5\ntxpower = 10\n" + extra;
}

TEST(InterfaceFactoryTest, RNodeMultiRefusesFaultySubinterfaces) {
  // The ports 0 to 11 are each allowed and all different, so the one rule these twelve break is
  // the limit of 11 enabled subinterfaces.
  std::string twelve;
  for (int v = 0; v <= 11; ++v) twelve += sub("S" + std::to_string(v), v);
  struct Case {
    std::string subs;
    const char* text;
  };
  // A missing key names the interface as parent and child, 'X/A', while an invalid value uses the
  // child's name alone, as in 'A.vport'. Of two subinterfaces with the same port, the second is
  // the one reported. Port 256 is quoted in full, so it is checked before it could be cut to 0. If
  // every subinterface is switched off, the result is the same error as for having none.
  const Case cases[] = {
      {"", "invalid value for 'subinterfaces': RNodeMultiInterface 'X' has no enabled subinterfaces"},
      {sub("A", 1, "enabled = no\n") + sub("B", 2, "interface_enabled = off\nenabled = yes\n"),
       "invalid value for 'subinterfaces': RNodeMultiInterface 'X' has no enabled subinterfaces"},
      {sub("A", 1) + sub("B", 1), "invalid value for 'B.vport': duplicate virtual port 1"},
      {sub("A", 12), "invalid value for 'A.vport': virtual port 12 exceeds max 11"},
      {sub("A", 256), "invalid value for 'A.vport': virtual port 256 exceeds max 11"},
      {"[[[A]]]\nfrequency = 1\n", "missing required field 'vport' for interface 'X/A'"},
      {"[[[A]]]\nvport = 2\nfrequency = 1\n", "missing required field 'bandwidth' for interface 'X/A'"},
      {twelve, "invalid value for 'subinterfaces': 12 enabled subinterfaces exceeds max 11"},
      // A disabled subinterface is never examined, faults and all.
      {sub("A", 1) + "[[[Off]]]\nenabled = no\nvport = 1\n", "(accepted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subs);
    EXPECT_EQ(error_text(multi(c.subs)), c.text);
  }
}

TEST(InterfaceFactoryTest, RNodeMultiChecksEachRadioValueAtItsBounds) {
  struct Case {
    const char* key;
    const char* value;
    const char* text;  // "(accepted)" at a bound
  };
  // Limits are tested in pairs, the last accepted value and the first refused one, such as 7800
  // and 7799 for bandwidth. A negative power is refused with the same sentence as one above 37. An
  // alternative key such as tx_power is reported under the main name.
  const Case cases[] = {
      {"spreadingfactor", "4", "invalid value for 'A.spreadingfactor': 4 is outside 5..=12"},
      {"spreadingfactor", "13", "invalid value for 'A.spreadingfactor': 13 is outside 5..=12"},
      {"spreading_factor", "13", "invalid value for 'A.spreadingfactor': 13 is outside 5..=12"},
      {"spreadingfactor", "5", "(accepted)"},
      {"spreadingfactor", "12", "(accepted)"},
      {"codingrate", "9", "invalid value for 'A.codingrate': 9 is outside 5..=8"},
      {"codingrate", "8", "(accepted)"},
      {"bandwidth", "7799", "invalid value for 'A.bandwidth': 7799 is outside 7800..=1625000 Hz"},
      {"bandwidth", "1625001", "invalid value for 'A.bandwidth': 1625001 is outside 7800..=1625000 Hz"},
      {"bandwidth", "7800", "(accepted)"},
      {"bandwidth", "1625000", "(accepted)"},
      {"txpower", "-1", "invalid value for 'A.txpower': -1 exceeds max 37 dBm"},
      {"tx_power", "38", "invalid value for 'A.txpower': 38 exceeds max 37 dBm"},
      {"txpower", "37", "(accepted)"},
      {"airtime_limit_short", "100.5", "invalid value for 'A.airtime_limit_short': 100.5 is outside 0..=100 percent"},
      {"lt_alock", "101", "invalid value for 'A.airtime_limit_long': 101 is outside 0..=100 percent"},
      {"frequency", "0",
       "invalid value for 'A.frequency': RNodeMultiInterface 'X' subinterface frequency must be non-zero"},
      {"frequency", "1", "(accepted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    // The value under test replaces the base value of the same field.
    std::string key = c.key;
    // Alternative keys are mapped to the main name because the base lines below are written with
    // it.
    std::string field = key == "spreading_factor" ? "spreadingfactor" : key == "tx_power" ? "txpower" : key;
    std::string lines = "[[[A]]]\nvport = 0\n" + key + " = " + c.value + "\n";
    for (const char* base : {"frequency = 868000000\n", "bandwidth = 125000\n", "spreadingfactor = 8\n",
                             "codingrate = 5\n", "txpower = 10\n"}) {
      // The blank after the name makes the match cover the whole key. If the base line stayed in,
      // spreading_factor = 13 would stand beside a readable spreadingfactor = 8, and the bound
      // might never be tested.
      if (!std::string_view(base).starts_with(field + " ")) lines += base;
    }
    EXPECT_EQ(error_text(multi(lines)), c.text);
  }
}

TEST(InterfaceFactoryTest, RNodeMultiSortsByVportAndInheritsFromTheParent) {
  // The subinterfaces are written with ports 3, 0 and 7 and must come out as 0, 3, 7, so a record
  // that kept the written order would fail on the names below.
  auto record = record_of<RNodeMultiSettings>(
      "type = RNodeMultiInterface\nport = p\nbaud_rate = 9600\nflow_control = yes\nmode = gateway\n"
      "id_interval = 30\nid_callsign = N0CALL\n" +
      sub("Three", 3, "flow_control = no\nmode = roaming\n") + sub("Zero", 0, "interface_mode = bogus\n") +
      sub("Seven", 7, "outgoing = no\nst_alock = 10\n"));
  EXPECT_EQ(record.speed, 9600u);
  EXPECT_EQ(record.id_interval, 30u);
  EXPECT_EQ(record.id_callsign, "N0CALL");
  ASSERT_EQ(record.subinterfaces.size(), 3u);
  const auto& s = record.subinterfaces;
  EXPECT_EQ(s[0].name, "Zero");
  EXPECT_EQ(s[1].name, "Three");
  EXPECT_EQ(s[2].name, "Seven");
  // Zero's own word, bogus, is unknown, so it falls back to the parent's mode. In a top-level
  // interface the same word gives Full.
  EXPECT_EQ(s[0].mode, InterfaceMode::Gateway);
  EXPECT_EQ(s[1].mode, InterfaceMode::Roaming);
  // Zero does not mention flow control and inherits the parent's yes; Three says no, and its own
  // value wins.
  EXPECT_TRUE(s[0].airtime.flow_control);
  EXPECT_FALSE(s[1].airtime.flow_control);
  EXPECT_TRUE(s[0].outgoing);
  EXPECT_FALSE(s[2].outgoing);
  EXPECT_EQ(s[2].airtime.airtime_limit_short, 10.0f);
}

TEST(InterfaceFactoryTest, FactoryLogsItsThreeEvents) {
  // The level belongs to the log target and not to the capture, so it outlives this test unless it
  // is set again. It has to be changed before the calls whose events are compared.
  base::log::set_level("rns_runtime::interface_factory", base::log::Level::debug);
  base::log::Capture capture;
  (void)synthesize("type = LocalInterface\nenabled = no\n");
  (void)synthesize("mode = full\n");
  (void)synthesize("type = LocalInterface\n");
  // Sets the target to info once the events are recorded, so that later tests in the same process
  // do not run at debug level.
  base::log::set_level("rns_runtime::interface_factory", base::log::Level::info);
  std::vector<std::string> texts;
  for (const auto& record : capture.records()) {
    // The capture is not limited to one target, so records of other targets are filtered out
    // before the exact comparison.
    if (record.target == "rns_runtime::interface_factory") texts.push_back(record.text);
  }
  // Each of the three calls leaves one event: a disabled interface stops before its type is looked
  // at, and a missing type stops before the synthesizing message.
  EXPECT_EQ(texts, (std::vector<std::string>{"interface disabled in config, skipping interface=X",
                                             "interface missing 'type' field interface=X",
                                             "synthesizing interface interface=X kind=LocalInterface"}));
}

TEST(InterfaceFactoryTest, HostileValuesNeverCrashTheFactory) {
  const char* types[] = {"TCPClientInterface", "TCPServerInterface", "UDPInterface",      "AutoInterface",
                         "I2PInterface",       "BackboneInterface",  "PipeInterface",     "LocalInterface",
                         "SerialInterface",    "KISSInterface",      "AX25KISSInterface", "RNodeInterface",
                         "RNodeMultiInterface"};
  const char* keys[] = {"port",
                        "target_port",
                        "listen_port",
                        "speed",
                        "ssid",
                        "vport",
                        "txpower",
                        "frequency",
                        "bandwidth",
                        "fixed_mtu",
                        "ifac_size",
                        "announce_cap",
                        "airtime_limit_short",
                        "mode",
                        "discovery_scope",
                        "devices",
                        "databits",
                        "persistence",
                        "announce_rate_grace"};
  // Several values sit just outside a number type: one below the signed 64-bit minimum, one above
  // the unsigned 64-bit maximum, one above the unsigned 32-bit maximum, and 1e400 beyond the range
  // of a double. Others are signs without digits, lists, or text that is not ASCII.
  const char* values[] = {"-9223372036854775809",
                          "18446744073709551616",
                          "1e400",
                          "-inf",
                          "nan",
                          "+",
                          "\"\"",
                          "0x10",
                          "\u00e9\u00e9",
                          ",",
                          "a, b",
                          "-0",
                          "255",
                          "65535",
                          "4294967296"};
  // The seed is fixed and the standard defines the output of mt19937, so each run builds the same
  // 400 texts and a failure can be repeated. Adding a key, type or value, or another call of
  // random(), changes the sequence.
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    std::string lines = std::string("type = ") + types[random() % std::size(types)] + "\n";
    for (const char* key : keys) {
      // Each key is included about half of the time, whether or not the chosen type uses it, so
      // required keys are often absent and the rounds reach different checks.
      if (random() % 2) lines += std::string(key) + " = " + values[random() % std::size(values)] + "\n";
    }
    // The nested subsection S gives the multi kind a subinterface to examine, with a vport from
    // the same list. It comes after the parent's keys, which would otherwise be read as belonging
    // to S.
    auto parsed = parse_config("[interfaces]\n[[X]]\n" + lines +
                               "[[[S]]]\nvport = " + values[random() % std::size(values)] + "\n");
    // A text the parser itself refuses never reaches the factory, so the round has nothing to
    // test.
    if (!parsed) continue;
    const ConfigSection& section = *interface_section(*parsed, "X");
    auto result = synthesize_interface("X", section);
    // Both outcomes are allowed, since the test does not predict which values are accepted. A
    // refusal must still carry a text, and the common keys are read from the same section even
    // after a refusal.
    if (!result) {
      EXPECT_FALSE(result.error().text().empty());
    }
    (void)read_common_settings(section);
  }
}

}  // namespace interface_factory_test
