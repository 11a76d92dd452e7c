#include "corvanta-commands/commands/interfaces/validation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "corvanta-runtime/start/network.hpp"

namespace corvanta::commands {
namespace {

// An expected outcome: the value, or the refusal's message.
struct Outcome {
  std::string value;
  bool refused = false;
};
Outcome ok(std::string value) { return {std::move(value), false}; }
Outcome fails(std::string message) { return {std::move(message), true}; }

TEST(InterfaceValidation, RNodeTcpEndpointsNormaliseOrAreRefusedWithTheirMessage) {
  struct Case {
    std::string port;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"", ok("")},
      {"/dev/ttyUSB0", ok("/dev/ttyUSB0")},
      {" tcp://x", ok(" tcp://x")},  // the scheme test runs on the untrimmed text
      {"TCP://Node.local", ok("tcp://Node.local:7633")},
      {"tcp://10.0.0.5:4242", ok("tcp://10.0.0.5:4242")},
      {"tcp://fe80::1", ok("tcp://[fe80::1]:7633")},
      {"tcp://[fe80::1]", ok("tcp://[fe80::1]:7633")},
      {"tcp://[fe80::1]:99", ok("tcp://[fe80::1]:99")},
      {"tcp://host:+80", ok("tcp://host:80")},
      {"tcp://host:0", ok("tcp://host:0")},
      {"tcp://", fails("Missing RNode TCP host")},
      {"tcp://   ", fails("Missing RNode TCP host")},
      {"tcp://[]", fails("Missing RNode TCP host")},
      {"tcp://:80", fails("Missing RNode TCP host")},
      {"tcp://[::1", fails("Missing closing ']' in IPv6 TCP host")},
      {"tcp://[::1]x", fails("Unexpected text after bracketed TCP host")},
      {"tcp://host:", fails("Missing RNode TCP port")},
      {"tcp://host:65536", fails("Invalid RNode TCP port: 65536")},
      {"tcp://host:-1", fails("Invalid RNode TCP port: -1")},
      {"tcp://ho st:1", fails("Invalid RNode TCP host")},
      {"tcp://host/x", fails("Invalid RNode TCP host")},
      {"tcp://ho\xc2\x85st", fails("Invalid RNode TCP host")},       // C1 control
      {"tcp://ho\xe2\x80\xa8st", fails("Invalid RNode TCP host")},   // U+2028
  };
  for (const auto& c : cases) {
    const auto got = normalize_rnode_tcp_port(c.port);
    if (c.expected.refused) {
      ASSERT_FALSE(got) << c.port;
      EXPECT_EQ(got.error(), (AppError{"bad_request", c.expected.value})) << c.port;
    } else {
      ASSERT_TRUE(got) << c.port << ": " << got.error().message;
      EXPECT_EQ(*got, c.expected.value) << c.port;
    }
  }
  EXPECT_TRUE(is_tcp_port_text("tCp://"));
  EXPECT_FALSE(is_tcp_port_text("tcp:/"));
}

TEST(InterfaceValidation, RadioResolutionChecksBoundsAndFindsRegionAndPreset) {
  const LoraRadioRequest custom{.frequency = 868000000, .bandwidth = 250000, .custom_params = true,
                                .spreading_factor = 9, .coding_rate = 5, .tx_power = 17};
  struct Case {
    std::string what;
    LoraRadioRequest request;
    std::optional<std::string> error;
    LoraRadioSettings expected = {};
  };
  const auto with = [&](auto change) {
    LoraRadioRequest r = custom;
    change(r);
    return r;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"custom values give their region and preset", custom, std::nullopt,
       {.frequency = 868000000, .bandwidth = 250000, .region = "europe", .preset = "medium_fast",
        .spreading_factor = 9, .coding_rate = 5, .tx_power = 17}},
      {"no preset matches 14 dBm", with([](auto& r) { r.tx_power = 14; }), std::nullopt,
       {.frequency = 868000000, .bandwidth = 250000, .region = "europe", .spreading_factor = 9, .coding_rate = 5,
        .tx_power = 14}},
      {"frequency one below the lowest", with([](auto& r) { r.frequency = 136999999; }), "Invalid radio frequency"},
      {"lowest frequency", with([](auto& r) { r.frequency = 137000000; r.custom_params = true; }), std::nullopt,
       {.frequency = 137000000, .bandwidth = 250000, .preset = "medium_fast", .spreading_factor = 9, .coding_rate = 5,
        .tx_power = 17}},
      {"bandwidth above the highest", with([](auto& r) { r.bandwidth = 1625001; }), "Invalid radio bandwidth"},
      {"spreading factor 4", with([](auto& r) { r.spreading_factor = 4; }), "Invalid LoRa spreading factor"},
      {"spreading factor 13", with([](auto& r) { r.spreading_factor = 13; }), "Invalid LoRa spreading factor"},
      {"coding rate 9", with([](auto& r) { r.coding_rate = 9; }), "Invalid LoRa coding rate"},
      {"TX power 38", with([](auto& r) { r.tx_power = 38; }), "Invalid LoRa TX power"},
      {"TX power -1", with([](auto& r) { r.tx_power = -1; }), "Invalid LoRa TX power"},
      {"short-term limit 100.5", with([](auto& r) { r.airtime_limit_short = 100.5; }),
       "Invalid short-term airtime limit"},
      {"short-term limit NaN before a bad long-term one",
       with([&](auto& r) { r.airtime_limit_short = nan; r.airtime_limit_long = -1; }),
       "Invalid short-term airtime limit"},
      {"long-term limit -1", with([](auto& r) { r.airtime_limit_short = 100; r.airtime_limit_long = -1; }),
       "Invalid long-term airtime limit"},
      {"preset key alone gives the americas default",
       {.preset_key = "long_fast", .frequency = 1}, std::nullopt,
       {.frequency = 915000000, .bandwidth = 250000, .region = "americas", .preset = "long_fast",
        .spreading_factor = 11, .coding_rate = 5, .tx_power = 22}},
      {"unknown region without custom values", {.region_key = "mars"}, "Invalid radio preset or region"},
      {"unknown region with custom values", with([](auto& r) { r.region_key = "mars"; }), "Invalid radio region"},
      {"unknown preset with custom values", with([](auto& r) { r.preset_key = "warp"; }), "Invalid radio preset"},
      {"a region key outside its band falls back to the frequency's",
       with([](auto& r) { r.region_key = "americas"; }), std::nullopt,
       {.frequency = 868000000, .bandwidth = 250000, .region = "europe", .preset = "medium_fast",
        .spreading_factor = 9, .coding_rate = 5, .tx_power = 17}},
  };
  for (const auto& c : cases) {
    const auto got = resolve_lora_radio(c.request);
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), (AppError{"bad_request", *c.error})) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message;
      auto expected = c.expected;
      expected.airtime_limit_short = c.request.airtime_limit_short;
      expected.airtime_limit_long = c.request.airtime_limit_long;
      EXPECT_EQ(*got, expected) << c.what;
    }
  }
}

TEST(InterfaceValidation, AccessCodeSettingsFollowTheEnabledFlag) {
  const runtime::IfacOptions stored{.network_name = "old", .passphrase = "secret", .size = 16};
  const std::string long_pass = "  " + std::string(300, 'p');
  struct Case {
    std::string what;
    IfacArgs args;
    std::optional<runtime::IfacOptions> existing;
    runtime::IfacOptions expected;
  };
  const std::vector<Case> cases = {
      {"false clears", {.ifac_enabled = false, .ifac_network_name = "n"}, stored, {}},
      {"absent keeps the stored", {.ifac_network_name = "n"}, stored, stored},
      {"absent on add gives none", {.ifac_network_name = "n"}, std::nullopt, {}},
      {"true takes the texts, no fall-back", {.ifac_enabled = true, .ifac_network_name = " net "}, stored,
       {.network_name = "net", .size = 16}},
      {"size 0 keeps the stored size", {.ifac_enabled = true, .ifac_size = 0}, stored, {.size = 16}},
      {"size 65 keeps the stored size", {.ifac_enabled = true, .ifac_size = 65}, stored, {.size = 16}},
      {"size 64 is taken", {.ifac_enabled = true, .ifac_size = 64}, stored, {.size = 64}},
      {"passphrase cut to 256 then trimmed", {.ifac_enabled = true, .ifac_passphrase = long_pass}, std::nullopt,
       {.passphrase = std::string(254, 'p')}},
      {"blank texts give none", {.ifac_enabled = true, .ifac_network_name = "  ", .ifac_passphrase = ""}, stored,
       {.size = 16}},
  };
  for (const auto& c : cases) {
    const auto got = ifac_settings_from_args(c.args, c.existing);
    EXPECT_EQ(got.network_name, c.expected.network_name) << c.what;
    EXPECT_EQ(got.passphrase, c.expected.passphrase) << c.what;
    EXPECT_EQ(got.size, c.expected.size) << c.what;
  }
}

TEST(InterfaceValidation, ModesAndPublicHubsAreRecognised) {
  EXPECT_EQ(parse_rnode_interface_mode("AP").value(), "access_point");
  EXPECT_EQ(parse_rnode_interface_mode("  Gateway ").value(), "gateway");
  EXPECT_EQ(parse_rnode_interface_mode("").value(), "full");
  EXPECT_EQ(parse_rnode_interface_mode("relay").error(), (AppError{"bad_request", "Invalid RNode interface mode"}));

  const auto hub = runtime::public_hubs()[0];
  const std::string host(hub.host);
  struct Case {
    std::string host;
    uint16_t port;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {host, hub.port, std::string(hub.label)},
      {"  Any://" + host + "./path ", hub.port, std::string(hub.label)},
      {"TCP://" + host + "..", hub.port, std::string(hub.label)},
      {host, static_cast<uint16_t>(hub.port + 1), std::nullopt},
      {"://", hub.port, std::nullopt},
      {"", hub.port, std::nullopt},
      {"example.org", hub.port, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(public_hub_name(c.host, c.port), c.expected) << c.host;
  EXPECT_EQ(default_tcp_connection_name(), "TCP");
  EXPECT_EQ(default_tcp_server_name(), "TCP Server");
  EXPECT_EQ(default_lora_interface_name(), "LoRa");
  EXPECT_EQ(default_listen_ip(), "0.0.0.0");
}

}  // namespace
}  // namespace corvanta::commands
