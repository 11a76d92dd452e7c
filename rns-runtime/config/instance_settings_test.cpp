/*
 * Checks how the text of a configuration file becomes `InstanceSettings`, and how the values
 * derived from them behave. Configuration cases go through `read`, which parses the text and reads
 * both sections with a fixed home directory. Accepted texts are compared as whole structs against
 * the defaults plus the named changes, and refused texts by error kind and exact message. The
 * later tests call the helpers directly: home expansion, inheritance by interfaces, control
 * overrides, the random hop delta and the display of socket names. Most tests are tables of cases
 * run by one loop, so a new rule usually needs only a new row.
 */
#include "rns-runtime/config/instance_settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/clock.hpp"
#include "rns-transport/ingress.hpp"

namespace instance_settings_test {

using namespace rns::runtime;

// Parses `text` and reads the settings with HOME fixed to `/home/ann`, so the tilde cases give the
// same paths on any machine. The result is returned undecided: callers check for a value or an
// error themselves.
std::expected<InstanceSettings, ConfigError> read(const std::string& text) {
  auto config = parse_config(text);
  EXPECT_TRUE(config.has_value()) << text;
  return read_instance_settings(*config, std::string_view("/home/ann"));
}

// Value-initialization zeroes the other 15 bytes, so `hash_of(1)` equals the hash written as `01`
// followed by 30 zeros.
base::Hash16 hash_of(uint8_t first) {
  base::Hash16 hash{};
  hash[0] = first;
  return hash;
}

// The text has a section, but neither of the two that are read, so absence must leave the member
// initializers of `InstanceSettings` untouched.
TEST(InstanceSettingsTest, FileWithoutTheSectionsGivesTheDefaults) {
  auto settings = read("[interfaces]\n");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(*settings, InstanceSettings{});
}

// Each row names only what differs from the defaults. Because the whole struct is compared, a key
// that also changes some other field fails its row, and a new default must be changed in the
// struct alone.
TEST(InstanceSettingsTest, KeysAreReadByTheirRules) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(InstanceSettings&)> expected;  // applied to the defaults
  };
  // 32 hexadecimal digits make the 16 bytes of one hash. Only the first byte differs between the
  // two, which is enough to detect a swapped or lost list item.
  const std::string h1 = "01000000000000000000000000000000";
  const std::string h2 = "02000000000000000000000000000000";
  // Several rows pin down limits and precedence. A log level of 4294967297 is 2^32 + 1; cut to 32
  // bits it would be 1, so expecting 7 shows that the range is applied before narrowing. The
  // blackhole interval is written in minutes and kept in seconds: 10 gives 600, while 1 is raised
  // to 120. Where a current key and its older name both appear, the current one decides: 4 wins
  // over 9 for autoconnect, and 300 wins over 20 before being capped at 255.
  const Case cases[] = {
      {"share_instance", "[reticulum]\nshare_instance = No\n", [](auto& s) { s.share_instance = false; }},
      {"instance_name as written", "[reticulum]\ninstance_name = My Node\n",
       [](auto& s) { s.instance_name = "My Node"; }},
      {"type in capitals with blanks", "[reticulum]\nshared_instance_type = \" TCP \"\n",
       [](auto& s) { s.shared_instance_type = SharedInstanceType::Tcp; }},
      {"unknown type keeps unix", "[reticulum]\nshared_instance_type = udp\n", [](auto&) {}},
      {"port 65535", "[reticulum]\nshared_instance_port = 65535\n", [](auto& s) { s.shared_instance_port = 65535; }},
      {"control port", "[reticulum]\ninstance_control_port = 4000\n",
       [](auto& s) { s.instance_control_port = 4000; }},
      {"booleans", "[reticulum]\nenable_transport = yes\nstatic_transport_identity = on\nlocal_hops_delta = 1\n"
                   "respond_to_probes = True\nuse_implicit_proof = false\npanic_on_interface_error = yes\n"
                   "link_mtu_discovery = off\nenable_remote_management = yes\ndiscover_interfaces = yes\n"
                   "publish_blackhole = yes\n[logging]\nlogtimestamps = no\n",
       [](auto& s) {
         // None of these four is on by default, so a key that was ignored would show up as a
         // difference.
         s.enable_transport = s.static_transport_identity = s.local_hops_delta = s.respond_to_probes = true;
         // These three default to true, so the row writes them as off; writing `yes` would pass
         // even if the keys were never read.
         s.use_implicit_proof = s.link_mtu_discovery = s.logtimestamps = false;
         s.panic_on_interface_error = s.enable_remote_management = s.discover_interfaces = true;
         s.publish_blackhole = true;
       }},
      {"announce-rate defaults", "[reticulum]\nforce_shared_instance_bitrate = 9600\ndefault_ar_target = 7\n"
                                 "default_ar_penalty = 0\ndefault_ar_grace = 3\n",
       [](auto& s) {
         s.force_shared_instance_bitrate = 9600;
         s.default_ar_target = 7;
         // A penalty of 0 is a present value, distinct from an unset one. The target differs: the
         // row after this one expects a written 0 to be absent.
         s.default_ar_penalty = 0;
         s.default_ar_grace = 3;
       }},
      {"target 0 is absent", "[reticulum]\ndefault_ar_target = 0\n", [](auto&) {}},
      {"grace capped", "[reticulum]\ndefault_ar_grace = 5000000000\n",
       [](auto& s) { s.default_ar_grace = 4294967295u; }},
      {"ingress overrides", "[reticulum]\nic_burst_freq_new = 1.5\nic_max_held_announces = 9\nec_pr_freq = 2\n"
                            "egress_control = yes\n",
       [](auto& s) {
         // Just the four written overrides become present. The others stay unset, which lets a
         // later step tell "not written" from a written value.
         s.ingress_defaults.ic_burst_freq_new = 1.5;
         s.ingress_defaults.ic_max_held_announces = 9;
         s.ingress_defaults.ec_pr_freq = 2.0;
         s.ingress_defaults.egress_control = true;
       }},
      {"identity lists trimmed", "[reticulum]\nremote_management_allowed = " + h1 + ", " + h2 +
                                     "\ninterface_discovery_sources = " + h2 + "\nblackhole_sources = " + h1 + "\n",
       [](auto& s) {
         // The file text has a blank after the comma, so this also shows that items are trimmed
         // before they are decoded, and that their order is kept.
         s.remote_management_allowed = {hash_of(1), hash_of(2)};
         s.interface_discovery_sources = {hash_of(2)};
         s.blackhole_sources = {hash_of(1)};
       }},
      {"rpc_key", "[reticulum]\nrpc_key = 0aFF\n", [](auto& s) { s.rpc_key = RpcKey(base::ByteVec{0x0a, 0xff}); }},
      {"network_identity with tilde", "[reticulum]\nnetwork_identity = ~/net.id \n",
       [](auto& s) { s.network_identity = "/home/ann/net.id"; }},
      {"tilde before a user name kept", "[reticulum]\nnetwork_identity = ~bob/id\n",
       [](auto& s) { s.network_identity = "~bob/id"; }},
      {"empty network_identity absent", "[reticulum]\nnetwork_identity = \"  \"\n", [](auto&) {}},
      {"autoconnect count", "[reticulum]\nautoconnect_discovered_interfaces = 4\ndiscover_interfaces_autoconnect = 9\n",
       [](auto& s) { s.autoconnect_discovered_interfaces = 4; }},
      {"old autoconnect yes", "[reticulum]\ndiscover_interfaces_autoconnect = yes\n",
       [](auto& s) { s.autoconnect_discovered_interfaces = 1; }},
      {"old autoconnect no", "[reticulum]\ndiscover_interfaces_autoconnect = no\n", [](auto&) {}},
      {"old autoconnect digit", "[reticulum]\ndiscover_interfaces_autoconnect = 3\n",
       [](auto& s) { s.autoconnect_discovered_interfaces = 3; }},
      {"required value capped", "[reticulum]\nrequired_discovery_value = 300\ndiscover_interfaces_required_value = 20\n",
       [](auto& s) { s.required_discovery_value = 255; }},
      {"old required value", "[reticulum]\ndiscover_interfaces_required_value = 20\n",
       [](auto& s) { s.required_discovery_value = 20; }},
      {"blackhole interval at least 2 minutes", "[reticulum]\nblackhole_update_interval = 1\n",
       [](auto& s) { s.blackhole_update_interval = 120.0; }},
      {"blackhole interval minutes", "[reticulum]\nblackhole_update_interval = 10\n",
       [](auto& s) { s.blackhole_update_interval = 600.0; }},
      {"bootstrap configs", "[reticulum]\nbootstrap_configs = a , \" b \"\n",
       [](auto& s) { s.bootstrap_configs = {"a", "b"}; }},
      {"loglevel below range", "[logging]\nloglevel = -3\n", [](auto& s) { s.loglevel = 0; }},
      {"loglevel above range", "[logging]\nloglevel = 12\n", [](auto& s) { s.loglevel = 7; }},
      {"loglevel above 32 bits", "[logging]\nloglevel = 4294967297\n", [](auto& s) { s.loglevel = 7; }},
      {"loglevel in range", "[logging]\nloglevel = 6\n", [](auto& s) { s.loglevel = 6; }},
  };
  for (const auto& c : cases) {
    // A fresh object per row keeps the changes of one row out of the next.
    InstanceSettings expected;
    c.expected(expected);
    auto settings = read(c.text);
    // The assertion must come before the dereference below, and its message gives the reader's own
    // error. A refused text ends the test here, while a mere difference in values lets the
    // remaining rows run.
    ASSERT_TRUE(settings.has_value()) << c.name << ": " << settings.error().text();
    EXPECT_EQ(*settings, expected) << c.name;
  }
}

// The exact message is part of what is tested, so rewording an error means changing its row. Both
// sections appear, because the section name in brackets must follow the key's real place.
TEST(InstanceSettingsTest, ErrorsNameSectionKeyAndText) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Some rows look alike but fail for different reasons. `012` has an odd number of digits and is
  // an invalid hash, whereas `0102` decodes to two bytes and fails on length, as does the empty
  // text. The row with `required_discovery_value = 3` shows that the older key is still checked
  // when the current one is present and valid. For `rpc_key`, an empty value and a list are both
  // errors, so a mistyped key cannot pass for a missing one.
  const Case cases[] = {
      {"[reticulum]\nshare_instance = maybe\n", "[reticulum] share_instance: value is neither True nor False"},
      {"[logging]\nlogtimestamps = maybe\n", "[logging] logtimestamps: value is neither True nor False"},
      {"[reticulum]\nshared_instance_port = 65536\n", "[reticulum] shared_instance_port: value is outside u16 range"},
      {"[reticulum]\ninstance_control_port = -1\n",
       "[reticulum] instance_control_port: value is not an unsigned integer"},
      {"[reticulum]\ndefault_ar_grace = x\n", "[reticulum] default_ar_grace: value is not an unsigned integer"},
      {"[reticulum]\nic_burst_hold = fast\n", "[reticulum] ic_burst_hold: value is not a float"},
      {"[reticulum]\nic_max_held_announces = 1.5\n",
       "[reticulum] ic_max_held_announces: value is not an unsigned integer"},
      {"[reticulum]\negress_control = 2\n", "[reticulum] egress_control: value is neither True nor False"},
      {"[reticulum]\nremote_management_allowed = 0g000000000000000000000000000000\n",
       "[reticulum] remote_management_allowed: invalid identity hash"},
      {"[reticulum]\nblackhole_sources = 012\n", "[reticulum] blackhole_sources: invalid identity hash"},
      {"[reticulum]\ninterface_discovery_sources = 0102\n",
       "[reticulum] interface_discovery_sources: identity hash must be 32 hexadecimal characters (16 bytes)"},
      {"[reticulum]\nblackhole_sources = \"\"\n",
       "[reticulum] blackhole_sources: identity hash must be 32 hexadecimal characters (16 bytes)"},
      {"[reticulum]\nrpc_key = abc\n", "[reticulum] rpc_key: value is not hexadecimal"},
      {"[reticulum]\nrpc_key = zz\n", "[reticulum] rpc_key: value is not hexadecimal"},
      {"[reticulum]\nrpc_key =\n", "[reticulum] rpc_key: value is empty"},
      {"[reticulum]\nrpc_key = 00,11\n", "[reticulum] rpc_key: value is not hexadecimal"},
      {"[reticulum]\nautoconnect_discovered_interfaces = yes\n",
       "[reticulum] autoconnect_discovered_interfaces: value is not an unsigned integer"},
      {"[reticulum]\ndiscover_interfaces_autoconnect = many\n",
       "[reticulum] discover_interfaces_autoconnect: value is not an integer or boolean"},
      {"[reticulum]\nrequired_discovery_value = 3\ndiscover_interfaces_required_value = x\n",
       "[reticulum] discover_interfaces_required_value: value is not an unsigned integer"},
      {"[reticulum]\nblackhole_update_interval = soon\n",
       "[reticulum] blackhole_update_interval: value is not a float"},
      {"[reticulum]\nblackhole_update_interval = inf\n",
       "[reticulum] blackhole_update_interval: value is not a finite number"},
      {"[logging]\nloglevel = verbose\n", "[logging] loglevel: value is not an integer"},
      // The first key in reading order decides.
      {"[reticulum]\nshared_instance_port = 70000\nshare_instance = maybe\n",
       "[reticulum] share_instance: value is neither True nor False"},
  };
  for (const auto& c : cases) {
    auto settings = read(c.text);
    ASSERT_FALSE(settings.has_value()) << c.text;
    // Each refusal must carry the same kind, whatever rule was broken; only the text tells them
    // apart.
    EXPECT_EQ(settings.error().kind, ConfigError::Kind::InvalidValue) << c.text;
    EXPECT_EQ(settings.error().text(), c.expected);
  }
}

// The key has 16 characters, an even number, so the final `X` is what makes it invalid. The search
// is for the ten leading digits, which catches a message that quotes the value even in part.
TEST(InstanceSettingsTest, RpcKeyNeverAppearsInItsError) {
  auto settings = read("[reticulum]\nrpc_key = 0123456789abcdeX\n");
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(settings.error().text().find("0123456789"), std::string::npos);
}

// Only a tilde at the start counts, so `/a/~` is unchanged. Without a home directory the text
// stays as written instead of becoming `/a`, which would name another place.
TEST(InstanceSettingsTest, HomeExpansion) {
  EXPECT_EQ(expand_home_path("~", "/h"), "/h");
  EXPECT_EQ(expand_home_path("~/a", "/h"), "/h/a");
  EXPECT_EQ(expand_home_path("~/a", std::nullopt), "~/a");
  EXPECT_EQ(expand_home_path("/a/~", "/h"), "/a/~");
}

// The rates start from what the interface itself set; the instance's values and the built-in
// fallbacks may fill only the gaps.
TEST(InstanceSettingsTest, AnnounceRateDefaultsOnlyOnTransportNodes) {
  struct Case {
    const char* name;
    bool transport;
    std::optional<uint64_t> instance_target;
    AnnounceRateSettings interface;
    AnnounceRateSettings expected;
  };
  // With transport off, even an instance target of 10 leaves everything unset. With it on, an
  // empty interface gets the target 3600 if the instance names none, or 10 if it does, and the
  // same fallbacks for the other two fields. The last row sets all three itself and must come
  // through unchanged.
  const Case cases[] = {
      {"no transport leaves unset", false, 10, {}, {}},
      {"fallbacks", true, std::nullopt, {}, {3600, 0, 5}},
      {"instance target", true, 10, {}, {10, 0, 5}},
      {"own target kept", true, 10, {20, 1, 2}, {20, 1, 2}},
  };
  for (const auto& c : cases) {
    InstanceSettings settings;
    settings.enable_transport = c.transport;
    settings.default_ar_target = c.instance_target;
    AnnounceRateSettings announce_rate = c.interface;
    // Left empty because only the announce rates matter here; the inheritance of ingress values
    // has its own test.
    IngressOverrides ingress;
    apply_instance_interface_defaults(announce_rate, ingress, settings);
    EXPECT_EQ(announce_rate, c.expected) << c.name;
  }
}

// Unlike the announce rates, these values are inherited with `enable_transport` left at false, so
// they do not depend on the node's role.
TEST(InstanceSettingsTest, InterfaceInheritsUnsetIngressValues) {
  InstanceSettings settings;
  settings.ingress_defaults.ic_burst_freq = 4.0;
  settings.ingress_defaults.ic_new_time = 60.0;
  settings.ingress_defaults.egress_control = true;
  IngressOverrides ingress;
  // The one value set on both sides: 9.0 must survive against the instance's 4.0, while the two
  // values missing here are taken over.
  ingress.ic_burst_freq = 9.0;
  AnnounceRateSettings announce_rate;
  apply_instance_interface_defaults(announce_rate, ingress, settings);
  IngressOverrides expected;
  expected.ic_burst_freq = 9.0;
  expected.ic_new_time = 60.0;
  expected.egress_control = true;
  EXPECT_EQ(ingress, expected);
}

// One controller goes through three calls with the markers 0, 1 and 2, in that order. Each call
// starts with leftovers of the one before, so a missing reset would be seen.
TEST(InstanceSettingsTest, ControlOverridesStartFromAFreshController) {
  base::ManualClock clock;
  const auto fresh = rns::transport::new_ingress_control(clock);
  IngressOverrides egress_only;
  egress_only.egress_control = true;
  // Copied from `egress_only`, so it also asks for egress control; the last call relies on that to
  // show that the request is ignored.
  IngressOverrides many = egress_only;
  many.ingress_control = false;
  many.ic_burst_freq = 1.0;
  many.ic_max_held_announces = 3;

  auto control = fresh;
  control.ic_burst_hold = 99.0;  // must be reset
  apply_interface_control_overrides(control, 0, egress_only, clock);
  EXPECT_TRUE(control.egress_control);
  EXPECT_EQ(control.ic_burst_hold, fresh.ic_burst_hold);
  // `egress_only` leaves ingress control unset, so the fresh controller's own choice must remain.
  EXPECT_EQ(control.ingress_control, fresh.ingress_control);

  // A marker of 1 is still below the switch-off limit, so all the overrides apply.
  apply_interface_control_overrides(control, 1, many, clock);
  EXPECT_FALSE(control.ingress_control);
  EXPECT_EQ(control.ic_burst_freq, 1.0);
  EXPECT_EQ(control.ic_max_held_announces, 3u);

  // From 2 on the overrides are dropped altogether: the burst frequency returns to the fresh
  // value, not to 1.0, and egress control is off although `many` turns it on.
  apply_interface_control_overrides(control, 2, many, clock);
  EXPECT_FALSE(control.ingress_control);
  EXPECT_FALSE(control.egress_control);
  EXPECT_EQ(control.ic_burst_freq, fresh.ic_burst_freq);
}

// The injected byte makes the mapping repeatable, with no need for real randomness.
TEST(InstanceSettingsTest, LocalHopsDeltaSpansTwoToSeven) {
  struct Case {
    uint8_t byte;
    uint8_t expected;
  };
  // The pairs fit 2 + byte % 6. The byte 5 reaches the top value 7, 6 wraps round to 2, and 255
  // leaves 3 and so gives 5.
  const Case cases[] = {{0, 2}, {5, 7}, {6, 2}, {255, 5}};
  for (const auto& c : cases) EXPECT_EQ(random_local_hops_delta([&] { return c.byte; }), c.expected);
  // This overload draws its own byte, so only the range can be checked.
  uint8_t drawn = random_local_hops_delta();
  EXPECT_GE(drawn, 2);
  EXPECT_LE(drawn, 7);
}

TEST(InstanceSettingsTest, AbstractSocketNamesShowTheirNul) {
  // The length 12 counts the leading NUL and the 11 characters after it. Without it the view would
  // end at the NUL and be empty. The expected text holds a backslash and a zero as two visible
  // characters.
  EXPECT_EQ(socket_display_name(std::string_view("\0rns/default", 12)), "\\0rns/default");
  EXPECT_EQ(socket_display_name("/tmp/sock"), "/tmp/sock");
}

}  // namespace instance_settings_test
