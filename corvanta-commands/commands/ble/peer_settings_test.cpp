#include "corvanta-commands/commands/ble/peer_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "corvanta-db/settings.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace peer_settings_test {
namespace {

constexpr const char* kHashA = "0123456789abcdef0123456789abcdef";
constexpr const char* kHashB = "fedcba9876543210fedcba9876543210";

std::string address_of(int i) {
  char text[18];
  std::snprintf(text, sizeof text, "AA:BB:CC:DD:%02X:%02X", (i >> 8) & 0xff, i & 0xff);
  return text;
}

class BlePeerSettingsTest : public ::testing::Test {
 protected:
  void put(const char* key, const std::string& value) { ASSERT_TRUE(db::set_setting(fx_.db(), key, value)); }
  std::string get(const char* key) { return db::get_setting(fx_.db(), key).value_or("<absent>"); }
  std::vector<BleRecentDisconnect> stored() { return decode_recent_disconnects(get("ble_recent_disconnects_v2")); }

  harness::RuntimeFixture fx_;
};

TEST_F(BlePeerSettingsTest, EnableRequestReadsOnlyExactValues) {
  struct Case {
    std::optional<std::string> enabled;
    std::optional<std::string> expires;
    BlePeerRequest want;
  };
  const Case cases[] = {
      {"1", "", {true, 0}},
      {"1", "x", {true, 0}},
      {"1", "-1", {true, 0}},
      {"1", "18446744073709551616", {true, 0}},
      {"1", "18446744073709551615", {true, UINT64_MAX}},
      {"1", "+5", {true, 5}},
      {"1", "++5", {true, 0}},
      {"1", std::nullopt, {true, 0}},
      {"1 ", "5", {false, 5}},
      {"01", "5", {false, 5}},
      {"true", "5", {false, 5}},
      {std::nullopt, std::nullopt, {false, 0}},
  };
  for (const auto& c : cases) {
    fx_.exec("DELETE FROM settings WHERE key IN ('ble_peer_enabled', 'ble_peer_expires_at')");
    if (c.enabled) put("ble_peer_enabled", *c.enabled);
    if (c.expires) put("ble_peer_expires_at", *c.expires);
    const auto request = read_ble_peer_request(fx_.db());
    EXPECT_EQ(request.enabled, c.want.enabled) << c.enabled.value_or("<absent>");
    EXPECT_EQ(request.expires_at, c.want.expires_at) << c.expires.value_or("<absent>");
  }
}

TEST_F(BlePeerSettingsTest, EnableAndDisableWritesAndTheExpiryMatch) {
  write_ble_peer_enabled(fx_.db(), 1234);
  EXPECT_EQ(get("ble_peer_enabled"), "1");
  EXPECT_EQ(get("ble_peer_expires_at"), "1234");
  EXPECT_TRUE(ble_peer_expiry_matches(fx_.db(), 1234));
  EXPECT_FALSE(ble_peer_expiry_matches(fx_.db(), 1235));
  write_ble_peer_disabled(fx_.db());
  EXPECT_EQ(get("ble_peer_enabled"), "0");
  EXPECT_EQ(get("ble_peer_expires_at"), "0");
  EXPECT_FALSE(ble_peer_expiry_matches(fx_.db(), 0));
}

TEST_F(BlePeerSettingsTest, DisconnectRecordsKeepOnePerPeerNewestFirst) {
  record_recent_disconnect_blocking(fx_.db(), "  AA:BB:CC:DD:EE:01 ", "0123456789ABCDEF0123456789ABCDEF", 10);
  record_recent_disconnect_blocking(fx_.db(), "AA:BB:CC:DD:EE:02", std::nullopt, 20);
  EXPECT_EQ(stored(),
            (std::vector<BleRecentDisconnect>{{"AA:BB:CC:DD:EE:02", "", 20}, {"AA:BB:CC:DD:EE:01", kHashA, 10}}))
      << "trimmed address as given, hash in lower case";
  EXPECT_EQ(
      get("ble_recent_disconnects_v2"),
      R"([{"address":"AA:BB:CC:DD:EE:02","identity_hash":"","disconnected_at":20},)"
      R"({"address":"AA:BB:CC:DD:EE:01","identity_hash":"0123456789abcdef0123456789abcdef","disconnected_at":10}])");

  // The same identity at a new address replaces its record; an unknown identity removes none.
  record_recent_disconnect_blocking(fx_.db(), "AA:BB:CC:DD:EE:03", kHashA, 30);
  record_recent_disconnect_blocking(fx_.db(), "AA:BB:CC:DD:EE:04", "00000000000000000000000000000000", 40);
  // The same address again moves to the front with the new time.
  record_recent_disconnect_blocking(fx_.db(), "AA:BB:CC:DD:EE:02", kHashB, 50);
  EXPECT_EQ(stored(),
            (std::vector<BleRecentDisconnect>{
                {"AA:BB:CC:DD:EE:02", kHashB, 50}, {"AA:BB:CC:DD:EE:04", "", 40}, {"AA:BB:CC:DD:EE:03", kHashA, 30}}));
  EXPECT_EQ(get("ble_recent_disconnects"), R"(["AA:BB:CC:DD:EE:02","AA:BB:CC:DD:EE:04","AA:BB:CC:DD:EE:03"])");
}

TEST_F(BlePeerSettingsTest, FullListDropsItsOldestRecord) {
  std::vector<BleRecentDisconnect> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back({address_of(i), "", static_cast<uint64_t>(100 - i)});
  put("ble_recent_disconnects_v2", encode_recent_disconnects(fifty));
  record_recent_disconnect_blocking(fx_.db(), "11:22:33:44:55:66", std::nullopt, 200);
  const auto records = stored();
  ASSERT_EQ(records.size(), 50u);
  EXPECT_EQ(records.front().address, "11:22:33:44:55:66");
  EXPECT_EQ(records.back().address, address_of(48));
}

TEST_F(BlePeerSettingsTest, MalformedRecordsAreSkippedOneByOne) {
  put("ble_recent_disconnects_v2",
      R"([{"address":"AA:BB:CC:DD:EE:01","identity_hash":"","disconnected_at":1},)"
      R"({"address":"AA:BB:CC:DD:EE:02","identity_hash":""},)"
      R"({"address":7,"identity_hash":"","disconnected_at":2},)"
      R"({"address":"AA:BB:CC:DD:EE:03","identity_hash":"","disconnected_at":-3},)"
      R"({"address":"AA:BB:CC:DD:EE:04","identity_hash":"","disconnected_at":1.5},)"
      R"("text",null,[1],)"
      R"({"address":"   ","identity_hash":"","disconnected_at":4},)"
      R"({"address":"AA:BB:CC:DD:EE:05","identity_hash":"bad","disconnected_at":5,"extra":true}])");
  EXPECT_EQ(collect_ble_peer_seeds(fx_.db()), (std::vector<std::string>{"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:05"}));
  record_recent_disconnect_blocking(fx_.db(), "AA:BB:CC:DD:EE:06", std::nullopt, 6);
  EXPECT_EQ(stored(), (std::vector<BleRecentDisconnect>{
                          {"AA:BB:CC:DD:EE:06", "", 6}, {"AA:BB:CC:DD:EE:01", "", 1}, {"AA:BB:CC:DD:EE:05", "", 5}}));
}

TEST_F(BlePeerSettingsTest, UnreadableListsAreReplacedWithTheNewRecord) {
  const std::string megabyte(1 << 20, '[');
  for (const std::string& text : {std::string("{"), std::string("{}"), std::string("\"x\""), megabyte}) {
    put("ble_recent_disconnects_v2", text);
    put("ble_recent_disconnects", text);
    EXPECT_TRUE(collect_ble_peer_seeds(fx_.db()).empty());
    record_recent_disconnect_blocking(fx_.db(), "AA:BB:CC:DD:EE:01", std::nullopt, 1);
    EXPECT_EQ(stored(), (std::vector<BleRecentDisconnect>{{"AA:BB:CC:DD:EE:01", "", 1}}));
  }
}

TEST_F(BlePeerSettingsTest, SeedsComeFromRecordsThenTheLegacyList) {
  std::vector<BleRecentDisconnect> five;
  for (int i = 0; i < 5; ++i) five.push_back({address_of(i), "", 1});
  put("ble_recent_disconnects_v2", encode_recent_disconnects(five));
  put("ble_recent_disconnects", nlohmann::json{address_of(3), " 11:22:33:44:55:66 ", kHashA, "", 5}.dump());
  auto want = std::vector<std::string>{address_of(0), address_of(1), address_of(2),
                                       address_of(3), address_of(4), "11:22:33:44:55:66"};
  EXPECT_EQ(collect_ble_peer_seeds(fx_.db()), want);

  // Ten thousand records give the first fifty.
  std::vector<BleRecentDisconnect> many;
  for (int i = 0; i < 10'000; ++i) many.push_back({address_of(i), "", 1});
  put("ble_recent_disconnects_v2", encode_recent_disconnects(many));
  const auto seeds = collect_ble_peer_seeds(fx_.db());
  ASSERT_EQ(seeds.size(), 50u);
  EXPECT_EQ(seeds.back(), address_of(49));
  record_recent_disconnect_blocking(fx_.db(), "11:22:33:44:55:66", std::nullopt, 2);
  EXPECT_EQ(stored().size(), 50u);
}

}  // namespace
}  // namespace peer_settings_test
}  // namespace corvanta::commands
