#include "rns-interface/ble/rnode/address.hpp"

#include "rns-interface/ble/rnode/interface.hpp"

#include <gtest/gtest.h>

namespace rns::iface::ble {
namespace {

TEST(BleAddressTest, AddressesAndPaths) {
  const BleAddress expected{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  struct Case {
    const char* text;
    std::optional<BleAddress> address;
    const char* error;
  };
  const Case cases[] = {
      {"AA:BB:CC:DD:EE:FF", expected, ""},
      {"aa:bb:cc:dd:ee:ff", expected, ""},
      {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", expected, ""},
      {"dev_AA_BB_CC_DD_EE_FF", expected, ""},
      {"/org/bluez/hci0", std::nullopt, "invalid BLE address /org/bluez/hci0: not a MAC nor a BlueZ D-Bus path"},
      {"/org/bluez/hci0/dev_XYZ", std::nullopt,
       "invalid BLE address (BlueZ path '/org/bluez/hci0/dev_XYZ' \u2192 'XYZ'): invalid length"},
      {"AA:BB:CC:DD:EE", std::nullopt, "invalid BLE address AA:BB:CC:DD:EE: not a MAC nor a BlueZ D-Bus path"},
      {"", std::nullopt, "invalid BLE address : not a MAC nor a BlueZ D-Bus path"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ble_address(c.text);
    if (c.address) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.address) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  EXPECT_EQ(ble_address_text({0x0a, 0xb0, 0, 1, 0xfe, 0xff}), "0A:B0:00:01:FE:FF");
}

TEST(BleAddressTest, TargetsAndIdentifiers) {
  EXPECT_EQ(ble_target_of("ble://"), "");
  EXPECT_EQ(ble_target_of(""), "");
  EXPECT_EQ(ble_target_of("ble:/"), "ble:/");  // five bytes, not the prefix: used as it is
  EXPECT_EQ(ble_target_of("ble://RNode A"), "RNode A");
  EXPECT_EQ(peripheral_identifier("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"), "hci0/dev_AA_BB_CC_DD_EE_FF");
  EXPECT_EQ(peripheral_identifier("/com/other/dev_1"), std::nullopt);
  EXPECT_EQ(uuid_text(kNusTx), "6e400003-b5a3-f393-e0a9-e50e24dcca9e");
}

TEST(BleAddressTest, StationIdSettings) {
  BleRNodeConfig config{.name = "radio"};
  struct Case {
    std::optional<std::string> callsign;
    std::optional<uint64_t> interval;
    bool present;
  };
  const Case cases[] = {{std::string(32, 'C'), 600, true},
                        {std::string(33, 'C'), 600, false},
                        {std::string("N0CALL"), std::nullopt, false},
                        {std::nullopt, 600, false},
                        {std::string(), 600, true}};
  for (const auto& c : cases) {
    config.id_callsign = c.callsign;
    config.id_interval = c.interval;
    auto station = copy_ble_rnode_config(config);
    EXPECT_EQ(station.has_value(), c.present);
    if (station) {
      EXPECT_EQ(station->callsign.size(), c.callsign->size());
      EXPECT_EQ(station->interval_s, 600u);
    }
  }
  EXPECT_EQ(build_ble_rnode_init_commands(config), rnode_config_frames(config.radio));
}

}  // namespace
}  // namespace rns::iface::ble
