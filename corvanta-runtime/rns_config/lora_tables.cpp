/*
 * Holds two constant tables and answers questions about them by linear scan. A caller can list the
 * rows, fetch one by key, or go the other way and find which preset or region a set of radio
 * values corresponds to. The JSON functions walk the same tables in order, so row order is also
 * the order a listing shows. Nothing here changes after start-up, and the text views in the rows
 * point at string literals, so results stay usable for the life of the program.
 */
#include "corvanta-runtime/rns_config/lora_tables.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace corvanta::runtime {
namespace {

// The combination of bandwidth, spreading factor, coding rate and power must stay unique per row,
// because lora_preset_for_params returns the first match and would hide a later twin.
constexpr std::array<LoraPreset, 8> kPresets = {{
    {"medium_fast", "Medium Fast", "Balanced field default. SF9, 250 kHz, CR 5.", 250000, 9, 5, 17},
    {"short_turbo", "Short Turbo", "Shortest range, highest data rate. SF7, 500 kHz, CR 5.", 500000, 7, 5, 14},
    {"short_fast", "Short Fast", "Short range, fast data rate. SF7, 250 kHz, CR 5.", 250000, 7, 5, 14},
    {"short_slow", "Short Slow", "Short range with more link margin. SF8, 250 kHz, CR 5.", 250000, 8, 5, 14},
    {"medium_slow", "Medium Slow", "More robust medium-range mode. SF10, 250 kHz, CR 5.", 250000, 10, 5, 17},
    {"long_turbo", "Long Turbo", "Long range with wide bandwidth. SF11, 500 kHz, CR 8.", 500000, 11, 8, 22},
    {"long_fast", "Long Fast", "Long range with moderate data rate. SF11, 250 kHz, CR 5.", 250000, 11, 5, 22},
    {"long_moderate", "Long Moderate", "Longer range, lower data rate. SF11, 125 kHz, CR 8.", 125000, 11, 8, 22},
}};

const std::array<LoraRegion, 5> kRegions = {{
    {"americas", "Americas (915 MHz)", 902000000, 928000000, 915000000, std::nullopt, std::nullopt},
    {"europe", "Europe (868 MHz)", 863000000, 870000000, 868000000, 33.0f, 1.5f},
    {"uhf_433", "433 MHz / UHF", 410000000, 525000000, 433000000, std::nullopt, std::nullopt},
    {"australia", "Australia (915 MHz)", 915000000, 928000000, 915000000, std::nullopt, std::nullopt},
    {"asia", "Asia (923 MHz)", 920000000, 925000000, 923000000, std::nullopt, std::nullopt},
}};

}  // namespace

std::span<const LoraPreset> lora_presets() { return kPresets; }
std::span<const LoraRegion> lora_regions() { return kRegions; }

std::optional<LoraPreset> lora_preset_by_key(std::string_view key) {
  for (const auto& p : kPresets)
    if (p.key == key) return p;
  return std::nullopt;
}

std::optional<LoraRegion> lora_region_by_key(std::string_view key) {
  for (const auto& r : kRegions)
    if (r.key == key) return r;
  return std::nullopt;
}

// One differing value is enough to match nothing: 250000, 9, 5 with power 17 is "medium_fast",
// with power 14 it is no preset.
std::optional<std::string_view> lora_preset_for_params(uint32_t bandwidth, uint8_t spreading_factor,
                                                       uint8_t coding_rate, int8_t tx_power) {
  for (const auto& p : kPresets)
    if (p.bandwidth == bandwidth && p.spreading_factor == spreading_factor && p.coding_rate == coding_rate &&
        p.tx_power == tx_power)
      return p.key;
  return std::nullopt;
}

std::optional<std::string_view> lora_region_for_frequency(uint64_t frequency) {
  // Exact defaults are tested before the bands because 923000000 also lies within the americas
  // band. It gives "asia", while 923000001 falls through and gives "americas".
  switch (frequency) {
    case 433000000: return "uhf_433";
    case 868000000: return "europe";
    case 915000000: return "americas";
    case 923000000: return "asia";
    default: break;
  }
  // These limits repeat the min and max values in kRegions by hand, so a changed band must be
  // edited in both places. The three bands do not overlap, which makes their order irrelevant; a
  // frequency in a gap, such as 870000001, gives nothing.
  if (frequency >= 902000000 && frequency <= 928000000) return "americas";
  if (frequency >= 863000000 && frequency <= 870000000) return "europe";
  if (frequency >= 410000000 && frequency <= 525000000) return "uhf_433";
  return std::nullopt;
}

nlohmann::json lora_presets_json() {
  auto out = nlohmann::json::array();
  for (const auto& p : kPresets)
    out.push_back({{"key", p.key},
                   {"label", p.label},
                   {"description", p.description},
                   {"bandwidth", p.bandwidth},
                   {"spreading_factor", p.spreading_factor},
                   {"coding_rate", p.coding_rate},
                   {"tx_power", p.tx_power}});
  return out;
}

nlohmann::json lora_regions_json() {
  auto out = nlohmann::json::array();
  for (const auto& r : kRegions) {
    nlohmann::json row = {{"key", r.key}, {"label", r.label}, {"min", r.min}, {"max", r.max}, {"frequency", r.frequency}};
    // A missing limit leaves the key out instead of writing null, so a reader can test for
    // presence alone.
    if (r.airtime_limit_short) row["airtime_limit_short"] = *r.airtime_limit_short;
    if (r.airtime_limit_long) row["airtime_limit_long"] = *r.airtime_limit_long;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace corvanta::runtime
