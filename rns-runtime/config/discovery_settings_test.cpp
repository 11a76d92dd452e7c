/*
 * Checks how the text of one interface subsection becomes a discovery record, and how the
 * directory for discovered interfaces is set up. The record tests build a tiny configuration, run
 * it through parsing, section lookup, interface synthesis and the record builder, and compare the
 * whole result with an expected record. The expected side starts from a default record and changes
 * only the fields a case is about, so a stray value in another compared field fails the case too.
 * The storage test works on real directories below a temporary root.
 */
#include "rns-runtime/config/discovery_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/temp_dir_testing.hpp"

namespace discovery_settings_test {

using namespace rns::runtime;
namespace fs = std::filesystem;

// The record of interface "X" as its subsection text gives it.
std::optional<InterfaceDiscoverySettings> discovery_of(const std::string& body, bool enable_transport = false) {
  // The body lands directly below the [[X]] header, so each line in it must be a key of that
  // subsection and end with a newline.
  auto config = parse_config("[interfaces]\n  [[X]]\n" + body);
  if (!config) {
    // ADD_FAILURE marks the test as failed but lets the function return, which the ASSERT macros
    // cannot do in a function with a return value. Without it, a typo in a body would yield
    // nullopt and pass as a correct "no record" case.
    ADD_FAILURE() << config.error().text();
    return std::nullopt;
  }
  const ConfigSection* section = interface_section(*config, "X");
  auto synthesized = synthesize_interface("X", *section);
  if (!synthesized) {
    ADD_FAILURE() << synthesized.error().text();
    return std::nullopt;
  }
  // The record needs three views of the same subsection: the raw keys, the synthesized interface
  // and the common settings. The transport flag comes from the caller because it is not a key of
  // the interface.
  return build_interface_discovery_settings(*section, *synthesized, read_common_settings(*section), enable_transport);
}

// Fields the edit does not touch keep their defaults, so each expected record states only its
// differences. The name is preset to the subsection name "X", which is what a record carries when
// no discovery_name is given.
InterfaceDiscoverySettings record(std::string type, const std::function<void(InterfaceDiscoverySettings&)>& edit) {
  InterfaceDiscoverySettings out;
  out.interface_type = std::move(type);
  out.name = "X";
  edit(out);
  return out;
}

constexpr const char* kServer = "    type = TCPServerInterface\n    listen_port = 4242\n";
// Plain radio values are all present here, so a case can show which ones a discovery key replaces
// and which ones stay.
constexpr const char* kRNode =
    "    type = RNodeInterface\n    port = /dev/ttyUSB0\n    frequency = "
    "868000000\n    bandwidth = 125000\n"
    "    spreadingfactor = 8\n    codingrate = 5\n    txpower = 14\n";

TEST(DiscoverySettingsTest, RecordsFollowTheKindAndTheDiscoveryKeys) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<InterfaceDiscoverySettings> expected;
  };
  // The port is set before the case's own edit runs, so an edit could still replace it. It matches
  // the listen_port in kServer, the body that goes with this helper.
  auto server = [](const std::function<void(InterfaceDiscoverySettings&)>& edit) {
    return record("TCPServerInterface", [&](InterfaceDiscoverySettings& r) {
      r.port = 4242;
      edit(r);
    });
  };
  // For cases whose record holds nothing beyond the preset fields.
  auto same = [](InterfaceDiscoverySettings&) {};
  // The numeric cases pin down units, limits and fallbacks. Plain intervals are minutes and
  // records hold seconds: 0.5 gives 30 and 2 gives 120. Results below one second become 1, as with
  // -5 or an explicit 0 seconds, and 1e300 saturates at UINT64_MAX instead of overflowing. Stamp
  // value 300 becomes 255 and channel 70000 becomes 65535, while channel -1 leaves the field
  // empty. A discovery key that cannot be read does not end the lookup; the plain key is tried
  // next.
  const std::vector<Case> cases = {
      {"server on the wildcard address announces no address", std::string(kServer) + "    listen_ip = 0.0.0.0\n",
       server(same)},
      {"server listen address is trimmed", std::string(kServer) + "    listen_ip = \" 192.0.2.7 \"\n",
       server([](auto& r) { r.reachable_on = "192.0.2.7"; })},
      {"reachable address wins, discovery key first",
       std::string(kServer) + "    reachable_on = a.example\n    "
                              "discovery_reachable_on = b.example\n",
       server([](auto& r) { r.reachable_on = "b.example"; })},
      {"TCP client without KISS framing has no record",
       "    type = TCPClientInterface\n    target_host = h.example\n    "
       "target_port = 1\n",
       std::nullopt},
      {"TCP client with KISS framing announces its target",
       "    type = TCPClientInterface\n    target_host = h.example\n    "
       "target_port = 7\n    kiss_framing = yes\n",
       record("TCPClientInterface",
              [](auto& r) {
                // Only the kiss_framing line, besides the port number, separates this body from
                // the one before it, which expects no record at all.
                r.reachable_on = "h.example";
                r.port = 7;
              })},
      {"backbone listener on a named address", "    type = BackboneInterface\n    listen_on = 10.0.0.1\n    port = 9\n",
       record("BackboneInterface",
              [](auto& r) {
                r.reachable_on = "10.0.0.1";
                r.port = 9;
              })},
      {"backbone client falls back to its target",
       "    type = BackboneInterface\n    listen_on = ::\n    remote = "
       "r.example\n    port = 9\n",
       record("BackboneInterface",
              [](auto& r) {
                // The listen address "::" is a wildcard and tells a peer nothing, so the remote
                // host is announced in its place.
                r.reachable_on = "r.example";
                r.port = 9;
              })},
      {"connectable I2P announces its first peer",
       "    type = I2PInterface\n    connectable = yes\n    peers = p1, p2\n",
       record("I2PInterface", [](auto& r) { r.reachable_on = "p1"; })},
      {"I2P that is not connectable has no address", "    type = I2PInterface\n    peers = p1\n",
       record("I2PInterface", same)},
      {"RNode announces its radio, overridden by discovery keys",
       std::string(kRNode) + "    discovery_bandwidth = 250000\n    "
                             "discovery_coding_rate = 300\n",
       record("RNodeInterface",
              [](auto& r) {
                r.frequency = 868000000;
                // The discovery key's 250000 replaces the 125000 from kRNode, while frequency and
                // spreading factor have no discovery key here and keep the plain values.
                r.bandwidth = 250000;
                r.spreading_factor = 8;
                // The discovery key asks for 300, which is limited to 255; the plain codingrate of
                // 5 is not used as a fallback for a value that is merely too large.
                r.coding_rate = 255;
              })},
      {"KISS has radio values only from discovery keys",
       "    type = KISSInterface\n    port = /dev/ttyS0\n    "
       "discovery_frequency = 144800000\n"
       "    discovery_modulation = AFSK 1200\n",
       record("KISSInterface",
              [](auto& r) {
                // Bandwidth, spreading factor and coding rate stay at their defaults, since the
                // body gives a discovery key only for frequency and modulation.
                r.frequency = 144800000;
                r.modulation = "AFSK 1200";
              })},
      {"kinds without a discovery type", "    type = UDPInterface\n", std::nullopt},
      {"name, transport, encryption and location",
       std::string(kServer) + "    discovery_name = Public Hub\n    discovery_encrypt = Yes\n    "
                              "discovery_latitude = north\n"
                              "    latitude = 52.5\n    discovery_longitude = 13.25\n    "
                              "longitude = 1\n    height = -3\n",
       server([](auto& r) {
         r.name = "Public Hub";
         r.encrypt = true;
         // discovery_latitude is "north", which is no number, so the plain latitude supplies 52.5.
         r.latitude = 52.5;
         // Both longitude keys are readable here, and the discovery key's 13.25 wins over the
         // plain 1.
         r.longitude = 13.25;
         r.height = -3;
       })},
      {"announce interval in seconds, 0 taken as 1",
       std::string(kServer) + "    discovery_announce_interval_secs = 0\n",
       server([](auto& r) { r.announce_interval = 1; })},
      {"announce interval in minutes", std::string(kServer) + "    discovery_announce_interval = 0.5\n",
       server([](auto& r) { r.announce_interval = 30; })},
      {"a negative interval gives 1", std::string(kServer) + "    announce_interval = -5\n",
       server([](auto& r) { r.announce_interval = 1; })},
      {"an unreadable first key falls through",
       std::string(kServer) + "    discovery_announce_interval = soon\n    "
                              "announce_interval = 2\n",
       server([](auto& r) { r.announce_interval = 120; })},
      {"a huge interval saturates", std::string(kServer) + "    announce_interval = 1e300\n",
       server([](auto& r) { r.announce_interval = UINT64_MAX; })},
      {"stamp value clamped", std::string(kServer) + "    discovery_stamp_value = 300\n",
       server([](auto& r) { r.stamp_value = 255; })},
      {"unreadable stamp value falls through",
       std::string(kServer) + "    discovery_stamp_value = lots\n    stamp_value = 20\n",
       server([](auto& r) { r.stamp_value = 20; })},
      {"channel clamped", std::string(kServer) + "    discovery_channel = 70000\n",
       server([](auto& r) { r.channel = 65535; })},
      {"negative channel is absent", std::string(kServer) + "    discovery_channel = -1\n", server(same)},
  };
  for (const auto& c : cases) {
    // Names the case in any failure below, including those reported inside discovery_of.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(discovery_of(c.body), c.expected);
  }
}

TEST(DiscoverySettingsTest, AccessCodeIsPublishedOnlyWhenAsked) {
  // Network name and passphrase are set in every case, so a missing value in the record can only
  // come from the publish keys.
  const std::string base = std::string(kServer) + "    network_name = mesh\n    passphrase = secret\n";
  struct Case {
    const char* keys;
    bool published;
  };
  // The discovery key decides when it is readable, so "no" beats a plain "yes". "maybe" is not
  // readable as a boolean and hands the decision to the plain key, whose "YES" also shows that
  // case does not matter. With neither key nothing is published.
  const std::vector<Case> cases = {
      {"", false},
      {"    publish_ifac = yes\n", true},
      {"    discovery_publish_ifac = no\n    publish_ifac = yes\n", false},
      {"    discovery_publish_ifac = maybe\n    publish_ifac = YES\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    auto settings = discovery_of(base + c.keys, true);
    // Stops the test before the optional is dereferenced below.
    ASSERT_TRUE(settings);
    // Holds in every case because discovery_of was called with transport enabled, whatever the
    // publish keys say.
    EXPECT_TRUE(settings->transport);
    EXPECT_EQ(settings->ifac_netname, c.published ? std::optional<std::string>("mesh") : std::nullopt);
    EXPECT_EQ(settings->ifac_netkey, c.published ? std::optional<std::string>("secret") : std::nullopt);
  }
}

TEST(DiscoverySettingsTest, StorageDirectoryIsRecordedOnlyWhenCreated) {
  base::TempDir temp("discovery_settings_test");
  const fs::path root = temp.path();

  auto state = new_interface_discovery_state();
  // The "storage" directory does not exist yet, so the call has to create it together with the two
  // levels below it.
  create_discovery_storage(*state, root / "storage");
  auto dir = state->storage_dir.get();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, root / "storage" / "discovery" / "interfaces");
  EXPECT_TRUE(fs::is_directory(*dir));

  // The temporary stream is closed at the end of this statement, so the file is in place before
  // the next call tries to create directories beneath that path.
  std::ofstream(root / "blocked") << "a file where a directory should be";
  auto blocked = new_interface_discovery_state();
  create_discovery_storage(*blocked, root / "blocked");
  // A failed creation leaves the directory unset, which is how users of the state can tell that
  // there is no storage.
  EXPECT_FALSE(blocked->storage_dir.get());
}

}  // namespace discovery_settings_test
