#pragma once
// The built-in LoRa radio presets and regional frequency plans, and their lookups.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvanta::runtime {

struct LoraPreset {
  std::string_view key;
  std::string_view label;
  std::string_view description;
  uint32_t bandwidth;  // Hz
  uint8_t spreading_factor;
  uint8_t coding_rate;  // the denominator of 4/5 .. 4/8
  int8_t tx_power;  // dBm
};

struct LoraRegion {
  std::string_view key;
  std::string_view label;
  uint64_t min;  // Hz, inclusive
  uint64_t max;  // Hz, inclusive
  uint64_t frequency;  // the default centre frequency, Hz
  std::optional<float> airtime_limit_short;  // percent; absent: no limit
  std::optional<float> airtime_limit_long;
};

std::span<const LoraPreset> lora_presets();
std::span<const LoraRegion> lora_regions();

// Exact, case-sensitive key lookups.
std::optional<LoraPreset> lora_preset_by_key(std::string_view key);
std::optional<LoraRegion> lora_region_by_key(std::string_view key);
// The preset whose four values all equal these.
std::optional<std::string_view> lora_preset_for_params(uint32_t bandwidth, uint8_t spreading_factor,
                                                       uint8_t coding_rate, int8_t tx_power);
// The region a frequency belongs to: the exact defaults first, then the bands; "australia"
// never (its band lies inside the americas one).
std::optional<std::string_view> lora_region_for_frequency(uint64_t frequency);

// Both tables as JSON arrays of objects, fields named as in the records; a region's airtime
// limits only when present.
nlohmann::json lora_presets_json();
nlohmann::json lora_regions_json();

}  // namespace corvanta::runtime
