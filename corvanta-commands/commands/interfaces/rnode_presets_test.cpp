/*
 * Pins the complete catalogue by calling the registered command as a client would and comparing
 * its answer with a literal copy. A change to a table row, a default or a limit therefore has to
 * be repeated here.
 */
#include "corvanta-commands/commands/interfaces/rnode_presets.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvanta-commands/commands/interfaces/command_testing.hpp"

namespace corvanta::commands {
namespace {

using nlohmann::json;

// The comparison covers the whole value, so an added or missing key fails as surely as a changed
// number. Regions and presets are arrays, which makes their order part of the contract, whereas
// the order of keys inside an object does not matter.
TEST(RNodePresets, TheCatalogueIsTheTwoTablesWithTheRadioLimits) {
  // Limits that a region lacks are spelled out as null, because the key must be present even
  // without a value. 1.5 and 33.0 are exact in a float, so they compare equal after widening to
  // double; a limit like 0.1 would come out as about 0.100000001 and not match the parsed literal.
  const auto expected = json::parse(R"json({
    "default_region": "americas", "default_preset": "medium_fast",
    "frequency_min": 137000000, "frequency_max": 3000000000, "bandwidth_min": 7800, "bandwidth_max": 1625000,
    "spreading_factor_min": 5, "spreading_factor_max": 12, "coding_rate_min": 5, "coding_rate_max": 8,
    "tx_power_min": 0, "tx_power_max": 37,
    "regions": [
      {"key": "americas", "label": "Americas (915 MHz)", "min": 902000000, "max": 928000000, "frequency": 915000000,
       "airtime_limit_long": null, "airtime_limit_short": null},
      {"key": "europe", "label": "Europe (868 MHz)", "min": 863000000, "max": 870000000, "frequency": 868000000,
       "airtime_limit_long": 1.5, "airtime_limit_short": 33.0},
      {"key": "uhf_433", "label": "433 MHz / UHF", "min": 410000000, "max": 525000000, "frequency": 433000000,
       "airtime_limit_long": null, "airtime_limit_short": null},
      {"key": "australia", "label": "Australia (915 MHz)", "min": 915000000, "max": 928000000, "frequency": 915000000,
       "airtime_limit_long": null, "airtime_limit_short": null},
      {"key": "asia", "label": "Asia (923 MHz)", "min": 920000000, "max": 925000000, "frequency": 923000000,
       "airtime_limit_long": null, "airtime_limit_short": null}],
    "presets": [
      {"key": "medium_fast", "label": "Medium Fast", "description": "Balanced field default. SF9, 250 kHz, CR 5.",
       "spreading_factor": 9, "bandwidth": 250000, "coding_rate": 5, "tx_power": 17},
      {"key": "short_turbo", "label": "Short Turbo",
       "description": "Shortest range, highest data rate. SF7, 500 kHz, CR 5.",
       "spreading_factor": 7, "bandwidth": 500000, "coding_rate": 5, "tx_power": 14},
      {"key": "short_fast", "label": "Short Fast", "description": "Short range, fast data rate. SF7, 250 kHz, CR 5.",
       "spreading_factor": 7, "bandwidth": 250000, "coding_rate": 5, "tx_power": 14},
      {"key": "short_slow", "label": "Short Slow",
       "description": "Short range with more link margin. SF8, 250 kHz, CR 5.",
       "spreading_factor": 8, "bandwidth": 250000, "coding_rate": 5, "tx_power": 14},
      {"key": "medium_slow", "label": "Medium Slow",
       "description": "More robust medium-range mode. SF10, 250 kHz, CR 5.",
       "spreading_factor": 10, "bandwidth": 250000, "coding_rate": 5, "tx_power": 17},
      {"key": "long_turbo", "label": "Long Turbo", "description": "Long range with wide bandwidth. SF11, 500 kHz, CR 8.",
       "spreading_factor": 11, "bandwidth": 500000, "coding_rate": 8, "tx_power": 22},
      {"key": "long_fast", "label": "Long Fast",
       "description": "Long range with moderate data rate. SF11, 250 kHz, CR 5.",
       "spreading_factor": 11, "bandwidth": 250000, "coding_rate": 5, "tx_power": 22},
      {"key": "long_moderate", "label": "Long Moderate",
       "description": "Longer range, lower data rate. SF11, 125 kHz, CR 8.",
       "spreading_factor": 11, "bandwidth": 125000, "coding_rate": 8, "tx_power": 22}]
  })json");
  // Declared before the caller that is built on it, so it is also destroyed after it.
  harness::RuntimeFixture fx;
  // Taking the handlers from rnode_preset_commands also checks the registration: a changed command
  // name would leave the call below without its handler.
  testing::CommandCaller caller{fx, rnode_preset_commands()};
  const auto answer = caller.call("api_rnode_presets", "{}");
  // Stops here on an error answer and prints it, which is more useful than a long mismatch against
  // the catalogue.
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_EQ(json::parse(answer.json), expected);
}

}  // namespace
}  // namespace corvanta::commands
