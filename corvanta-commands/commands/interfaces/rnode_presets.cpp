/*
 * Turns the region and preset tables of the runtime into one JSON object, adds the fixed radio
 * limits, and offers the result as a command. The catalogue is rebuilt on each call and depends on
 * no configuration, which is why the command ignores its context.
 */
#include "corvanta-commands/commands/interfaces/rnode_presets.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "corvanta-runtime/rns_config/lora_tables.hpp"

namespace corvanta::commands {
namespace {

// JSON has no NaN or infinity, so a non-finite limit is reported as null, just like an absent one.
// A present limit such as 33.0f widens to the double 33.0.
nlohmann::json airtime_value(const std::optional<float>& percent) {
  if (!percent || !std::isfinite(*percent)) return nullptr;
  return static_cast<double>(*percent);
}

}  // namespace

nlohmann::json rnode_preset_catalog() {
  auto regions = nlohmann::json::array();
  for (const auto& r : runtime::lora_regions()) {
    regions.push_back({{"key", r.key},
                       {"label", r.label},
                       {"min", r.min},
                       {"max", r.max},
                       {"frequency", r.frequency},
                       {"airtime_limit_long", airtime_value(r.airtime_limit_long)},
                       {"airtime_limit_short", airtime_value(r.airtime_limit_short)}});
  }
  auto presets = nlohmann::json::array();
  for (const auto& p : runtime::lora_presets()) {
    presets.push_back({{"key", p.key},
                       {"label", p.label},
                       {"description", p.description},
                       {"spreading_factor", p.spreading_factor},
                       {"bandwidth", p.bandwidth},
                       {"coding_rate", p.coding_rate},
                       {"tx_power", p.tx_power}});
  }
  // The two defaults are literal keys that refer to rows of the tables above, so renaming such a
  // row requires the same change here.
  return {{"default_region", "americas"},
          {"default_preset", "medium_fast"},
          {"frequency_min", 137000000},
          {"frequency_max", 3000000000ULL},
          {"bandwidth_min", 7800},
          {"bandwidth_max", 1625000},
          {"spreading_factor_min", 5},
          {"spreading_factor_max", 12},
          {"coding_rate_min", 5},
          {"coding_rate_max", 8},
          {"tx_power_min", 0},
          {"tx_power_max", 37},
          {"regions", std::move(regions)},
          {"presets", std::move(presets)}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_rnode_presets(CommandContext) {
  std::expected<nlohmann::json, AppError> out;
  // Converts JSON exceptions into an error value, so that the caller receives an answer instead of
  // an exception leaving the coroutine.
  try {
    out = rnode_preset_catalog();
  } catch (const nlohmann::json::exception& error) {
    out = std::unexpected(app_error_internal("RNode preset catalog error: " + json_error_description(error)));
  }
  co_return out;
}

std::vector<CommandWrapper> rnode_preset_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("api_rnode_presets", api_rnode_presets));
  return out;
}

}  // namespace corvanta::commands
