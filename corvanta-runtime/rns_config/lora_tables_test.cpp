// The LoRa preset and region tables as the interface lists them, and their lookups at the
// edges of the bands.

#include "corvanta-runtime/rns_config/lora_tables.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::runtime {
namespace lora_tables_test {

TEST(LoraTables, SerialiseInFull) {
  const auto presets = lora_presets_json();
  // The size is asserted first so that a shorter table ends the test here, before the fixed
  // indexes below reach past the end of a const array.
  ASSERT_EQ(presets.size(), 8u);
  // Expected rows are parsed and compared as JSON values, so the order of the keys in the text
  // does not matter.
  const auto medium_fast = nlohmann::json::parse(
      R"j({"key":"medium_fast","label":"Medium Fast","description":"Balanced field default. SF9, 250 kHz, CR 5.",)j"
      R"j("bandwidth":250000,"spreading_factor":9,"coding_rate":5,"tx_power":17})j");
  EXPECT_EQ(presets[0], medium_fast);
  EXPECT_EQ(presets[7]["key"], "long_moderate");
  EXPECT_EQ(presets[7]["bandwidth"], 125000);
  std::vector<std::string> keys;
  for (const auto& p : presets) keys.push_back(p["key"]);
  // Pins the row order as well as the keys; reordering the table fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"medium_fast", "short_turbo", "short_fast", "short_slow", "medium_slow",
                                            "long_turbo", "long_fast", "long_moderate"}));

  const auto regions = lora_regions_json();
  ASSERT_EQ(regions.size(), 5u);
  // The limit is a float in the table and the integer 33 in this text; the library compares
  // numbers of different kinds by value, so they are equal. 1.5 is exact in binary and needs no
  // tolerance.
  const auto europe = nlohmann::json::parse(
      R"j({"key":"europe","label":"Europe (868 MHz)","min":863000000,"max":870000000,"frequency":868000000,)j"
      R"j("airtime_limit_short":33,"airtime_limit_long":1.5})j");
  EXPECT_EQ(regions[1], europe);
  for (const auto& r : regions) {
    if (r["key"] == "europe") continue;
    // Checks that the key itself is missing; a null value would fail.
    EXPECT_FALSE(r.contains("airtime_limit_short")) << r;
    EXPECT_FALSE(r.contains("airtime_limit_long")) << r;
  }
  EXPECT_EQ(regions[4]["key"], "asia");
  EXPECT_EQ(regions[4]["frequency"], 923000000);
}

TEST(LoraTables, RegionForFrequencyAtTheBandEdges) {
  struct Case {
    uint64_t hz;
    std::optional<std::string> region;
  };
  // Covers defaults, both ends of the uhf_433 and europe bands, and steps of 1 Hz past an edge.
  // 920000000 is the lower end of the asia row yet expects "americas", since asia is matched by
  // its exact default alone.
  const std::vector<Case> cases = {
      {433000000, "uhf_433"},   {410000000, "uhf_433"},  {525000000, "uhf_433"},     {409999999, std::nullopt},
      {915000000, "americas"},  {923000000, "asia"},     {923000001, "americas"},    {920000000, "americas"},
      {868000000, "europe"},    {863000000, "europe"},   {870000000, "europe"},      {870000001, std::nullopt},
      {928000001, std::nullopt}, {2400000000, std::nullopt}, {0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = lora_region_for_frequency(c.hz);
    // The returned view is copied into a string so that both sides have the same optional type;
    // the frequency is printed to identify a failing row.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.region) << c.hz;
  }
}

TEST(LoraTables, LookupsByKeyAndByParameters) {
  EXPECT_EQ(lora_preset_for_params(250000, 9, 5, 17), std::optional<std::string_view>("medium_fast"));
  // Differs from the line above in power alone, showing that three matching values are not enough.
  EXPECT_EQ(lora_preset_for_params(250000, 9, 5, 14), std::nullopt);
  EXPECT_EQ(lora_preset_for_params(500000, 11, 8, 22), std::optional<std::string_view>("long_turbo"));
  // Asserted, not merely expected, because the next line dereferences the result of the same
  // lookup.
  ASSERT_TRUE(lora_preset_by_key("short_slow"));
  EXPECT_EQ(lora_preset_by_key("short_slow")->spreading_factor, 8);
  EXPECT_FALSE(lora_preset_by_key("Medium_Fast"));
  EXPECT_FALSE(lora_preset_by_key(""));
  // This region can be reached by key even though no frequency lookup returns it.
  ASSERT_TRUE(lora_region_by_key("australia"));
  EXPECT_EQ(lora_region_by_key("australia")->min, 915000000u);
  EXPECT_FALSE(lora_region_by_key("Europe"));
  // Every preset is found again from its own values.
  for (const auto& p : lora_presets())
    EXPECT_EQ(lora_preset_for_params(p.bandwidth, p.spreading_factor, p.coding_rate, p.tx_power), p.key);
}

}  // namespace lora_tables_test
}  // namespace corvanta::runtime
