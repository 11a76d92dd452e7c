#include "rns-runtime/config/interface_factory_radio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace rns::runtime {
namespace {

// The first alternative that reads as a signed integer within [min, max].
std::optional<int64_t> read_signed(const ConfigSection& section, std::initializer_list<std::string_view> keys,
                                   int64_t min, int64_t max) {
  for (std::string_view key : keys) {
    auto value = get_i64(section, key);
    if (value && *value >= min && *value <= max) return value;
  }
  return std::nullopt;
}

std::optional<double> read_first_float(const ConfigSection& section, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto value = read_float(section, key)) return value;
  }
  return std::nullopt;
}

std::expected<std::string, InterfaceConfigError> read_required_text(const ConfigSection& section, std::string_view name,
                                                                    std::string_view key) {
  auto text = read_text(section, key);
  if (!text) return std::unexpected(InterfaceConfigError::missing_field(name, key));
  return std::move(*text);
}

struct Airtime {
  std::optional<double> short_limit;
  std::optional<double> long_limit;
};

Airtime read_airtime_limits(const ConfigSection& section) {
  return {read_first_float(section, {"airtime_limit_short", "st_alock"}),
          read_first_float(section, {"airtime_limit_long", "lt_alock"})};
}

// NaN is outside too: it is no percentage.
std::expected<std::optional<float>, InterfaceConfigError> checked_airtime_limit(std::string_view name,
                                                                                std::string_view key,
                                                                                std::optional<double> limit) {
  if (!limit) return std::nullopt;
  if (!(*limit >= 0.0 && *limit <= 100.0)) {
    return std::unexpected(InterfaceConfigError::invalid_field(field_path(name, key),
                                                               fmt::format("{} is outside 0..=100 percent", *limit)));
  }
  return static_cast<float>(*limit);
}

std::expected<AirtimeSettings, InterfaceConfigError> checked_airtime(std::string_view name, bool flow_control,
                                                                     const Airtime& limits) {
  INTERFACE_FACTORY_TRY(short_limit, checked_airtime_limit(name, "airtime_limit_short", limits.short_limit));
  INTERFACE_FACTORY_TRY(long_limit, checked_airtime_limit(name, "airtime_limit_long", limits.long_limit));
  return AirtimeSettings{flow_control, short_limit, long_limit};
}

std::expected<RNodeSettings, InterfaceConfigError> read_rnode_fields(std::string_view name,
                                                                     const ConfigSection& section, InterfaceMode mode) {
  RNodeSettings out{.name = std::string(name), .mode = mode};
  out.port = read_text(section, "port").value_or("");  // required before dispatch
  out.speed = static_cast<uint32_t>(read_unsigned(section, "speed", UINT32_MAX).value_or(out.speed));
  INTERFACE_FACTORY_TRY(radio, read_radio_settings(name, section));
  out.radio = radio;
  INTERFACE_FACTORY_TRY(airtime, read_airtime_settings(name, section));
  out.airtime = airtime;
  out.id_interval = read_unsigned(section, "id_interval");
  out.id_callsign = read_text(section, "id_callsign");
  return out;
}

// Range checks of a subinterface's radio values; the RNodeInterface itself is not checked.
std::expected<void, InterfaceConfigError> check_subinterface_radio(std::string_view sub, const RadioSettings& radio) {
  auto fail = [sub](std::string_view key, std::string message) {
    return std::unexpected(InterfaceConfigError::invalid_field(field_path(sub, key), message));
  };
  if (radio.txpower < 0 || radio.txpower > 37) {
    return fail("txpower", std::to_string(radio.txpower) + " exceeds max 37 dBm");
  }
  if (radio.bandwidth < 7800 || radio.bandwidth > 1625000) {
    return fail("bandwidth", std::to_string(radio.bandwidth) + " is outside 7800..=1625000 Hz");
  }
  if (radio.spreading_factor < 5 || radio.spreading_factor > 12) {
    return fail("spreadingfactor", std::to_string(radio.spreading_factor) + " is outside 5..=12");
  }
  if (radio.coding_rate < 5 || radio.coding_rate > 8) {
    return fail("codingrate", std::to_string(radio.coding_rate) + " is outside 5..=8");
  }
  return {};
}

std::expected<std::optional<RNodeSubinterfaceSettings>, InterfaceConfigError> read_subinterface(
    const RNodeMultiSettings& parent, std::string_view sub_name, const ConfigSection& sub,
    std::array<bool, kMaxRNodeVport + 1>& vports_taken) {
  auto enabled = get_bool(sub, "interface_enabled");
  if (!enabled) enabled = get_bool(sub, "enabled");
  if (enabled == false) return std::nullopt;

  std::string qualified = parent.name + "/" + std::string(sub_name);
  auto vport = read_unsigned(sub, "vport");
  if (!vport) return std::unexpected(InterfaceConfigError::missing_field(qualified, "vport"));
  if (*vport > kMaxRNodeVport) {
    return std::unexpected(InterfaceConfigError::invalid_field(
        field_path(sub_name, "vport"),
        "virtual port " + std::to_string(*vport) + " exceeds max " + std::to_string(kMaxRNodeVport)));
  }
  if (vports_taken[*vport]) {
    return std::unexpected(InterfaceConfigError::invalid_field(field_path(sub_name, "vport"),
                                                               "duplicate virtual port " + std::to_string(*vport)));
  }
  vports_taken[*vport] = true;

  INTERFACE_FACTORY_TRY(radio, read_radio_settings(qualified, sub));
  RNodeSubinterfaceSettings out{.name = std::string(sub_name), .vport = static_cast<uint8_t>(*vport), .radio = radio};
  bool flow_control = get_bool(sub, "flow_control").value_or(parent.flow_control);
  out.outgoing = get_bool(sub, "outgoing").value_or(true);
  Airtime limits = read_airtime_limits(sub);
  auto mode_word = get_str(sub, "interface_mode");
  if (!mode_word) mode_word = get_str(sub, "mode");
  out.mode = (mode_word ? parse_interface_mode(*mode_word) : std::nullopt).value_or(parent.mode);

  if (auto checked = check_subinterface_radio(sub_name, radio); !checked) return std::unexpected(checked.error());
  INTERFACE_FACTORY_TRY(airtime, checked_airtime(sub_name, flow_control, limits));
  out.airtime = airtime;
  if (radio.frequency == 0) {
    return std::unexpected(InterfaceConfigError::invalid_field(
        field_path(sub_name, "frequency"),
        "RNodeMultiInterface '" + parent.name + "' subinterface frequency must be non-zero"));
  }
  return out;
}

}  // namespace

std::expected<SerialSettings, InterfaceConfigError> read_serial_settings(std::string_view name,
                                                                         const ConfigSection& section,
                                                                         InterfaceMode mode) {
  INTERFACE_FACTORY_TRY(port, read_required_text(section, name, "port"));
  SerialSettings out{.name = std::string(name), .mode = mode, .port = std::move(port)};
  out.speed = static_cast<uint32_t>(read_unsigned(section, {"speed", "baud_rate"}, UINT32_MAX).value_or(out.speed));
  out.databits =
      static_cast<uint8_t>(read_unsigned(section, {"databits", "data_bits"}, UINT8_MAX).value_or(out.databits));
  if (auto parity = read_text(section, "parity")) out.parity = std::move(*parity);
  out.stopbits =
      static_cast<uint8_t>(read_unsigned(section, {"stopbits", "stop_bits"}, UINT8_MAX).value_or(out.stopbits));
  return out;
}

std::expected<KissSettings, InterfaceConfigError> read_kiss_settings(std::string_view name,
                                                                     const ConfigSection& section, InterfaceMode mode) {
  INTERFACE_FACTORY_TRY(port, read_required_text(section, name, "port"));
  KissSettings out{.name = std::string(name), .mode = mode, .port = std::move(port)};
  out.speed = static_cast<uint32_t>(read_unsigned(section, {"speed", "baud_rate"}, UINT32_MAX).value_or(out.speed));
  out.databits = static_cast<uint8_t>(read_unsigned(section, "databits", UINT8_MAX).value_or(out.databits));
  if (auto parity = read_text(section, "parity")) out.parity = std::move(*parity);
  out.stopbits = static_cast<uint8_t>(read_unsigned(section, "stopbits", UINT8_MAX).value_or(out.stopbits));
  out.preamble = static_cast<uint32_t>(read_unsigned(section, "preamble", UINT32_MAX).value_or(out.preamble));
  out.txtail = static_cast<uint32_t>(read_unsigned(section, "txtail", UINT32_MAX).value_or(out.txtail));
  out.persistence = static_cast<uint8_t>(read_unsigned(section, "persistence", UINT8_MAX).value_or(out.persistence));
  out.slottime = static_cast<uint32_t>(read_unsigned(section, "slottime", UINT32_MAX).value_or(out.slottime));
  out.flow_control = get_bool(section, "flow_control").value_or(false);
  out.id_interval = read_unsigned(section, "id_interval");
  out.id_callsign = read_text(section, "id_callsign");
  return out;
}

std::expected<AX25KissSettings, InterfaceConfigError> read_ax25_kiss_settings(std::string_view name,
                                                                              const ConfigSection& section,
                                                                              InterfaceMode mode) {
  INTERFACE_FACTORY_TRY(port, read_required_text(section, name, "port"));
  INTERFACE_FACTORY_TRY(callsign, read_required_text(section, name, "callsign"));
  AX25KissSettings out{
      .name = std::string(name), .mode = mode, .port = std::move(port), .callsign = std::move(callsign)};
  out.speed = static_cast<uint32_t>(read_unsigned(section, {"speed", "baud_rate"}, UINT32_MAX).value_or(out.speed));
  // Checked on the full value, so 256 is refused rather than read as 0.
  auto ssid = get_i64(section, "ssid");
  if (!ssid) return std::unexpected(InterfaceConfigError::missing_field(name, "ssid"));
  if (*ssid < 0 || *ssid > 15) {
    return std::unexpected(
        InterfaceConfigError::invalid_field(field_path(name, "ssid"), std::to_string(*ssid) + " is outside 0..=15"));
  }
  out.ssid = static_cast<uint8_t>(*ssid);
  out.preamble = static_cast<uint32_t>(read_unsigned(section, "preamble", UINT32_MAX).value_or(out.preamble));
  out.txtail = static_cast<uint32_t>(read_unsigned(section, "txtail", UINT32_MAX).value_or(out.txtail));
  out.persistence = static_cast<uint32_t>(read_unsigned(section, "persistence", UINT32_MAX).value_or(out.persistence));
  out.slottime = static_cast<uint32_t>(read_unsigned(section, "slottime", UINT32_MAX).value_or(out.slottime));
  out.flow_control = get_bool(section, "flow_control").value_or(false);
  out.databits = static_cast<uint8_t>(read_unsigned(section, "databits", UINT8_MAX).value_or(out.databits));
  if (auto parity = read_text(section, "parity")) out.parity = std::move(*parity);
  out.stopbits = static_cast<uint8_t>(read_unsigned(section, "stopbits", UINT8_MAX).value_or(out.stopbits));
  return out;
}

std::expected<RadioSettings, InterfaceConfigError> read_radio_settings(std::string_view name,
                                                                       const ConfigSection& section) {
  auto missing = [name](std::string_view key) {
    return std::unexpected(InterfaceConfigError::missing_field(name, key));
  };
  auto frequency = read_unsigned(section, "frequency", UINT32_MAX);
  if (!frequency) return missing("frequency");
  auto bandwidth = read_unsigned(section, "bandwidth", UINT32_MAX);
  if (!bandwidth) return missing("bandwidth");
  auto spreading_factor = read_unsigned(section, {"spreadingfactor", "spreading_factor"}, UINT8_MAX);
  if (!spreading_factor) return missing("spreadingfactor");
  auto coding_rate = read_unsigned(section, {"codingrate", "coding_rate"}, UINT8_MAX);
  if (!coding_rate) return missing("codingrate");
  auto txpower = read_signed(section, {"txpower", "tx_power"}, INT8_MIN, INT8_MAX);
  if (!txpower) return missing("txpower");
  return RadioSettings{static_cast<uint32_t>(*frequency), static_cast<uint32_t>(*bandwidth),
                       static_cast<uint8_t>(*spreading_factor), static_cast<uint8_t>(*coding_rate),
                       static_cast<int8_t>(*txpower)};
}

std::expected<AirtimeSettings, InterfaceConfigError> read_airtime_settings(std::string_view name,
                                                                           const ConfigSection& section) {
  return checked_airtime(name, get_bool(section, "flow_control").value_or(false), read_airtime_limits(section));
}

std::expected<RNodeSettings, InterfaceConfigError> read_rnode_settings(std::string_view name,
                                                                       const ConfigSection& section,
                                                                       InterfaceMode mode) {
  return read_rnode_fields(name, section, mode);
}

std::expected<BleRNodeSettings, InterfaceConfigError> read_ble_rnode_settings(std::string_view name,
                                                                              const ConfigSection& section,
                                                                              InterfaceMode mode) {
  INTERFACE_FACTORY_TRY(rnode, read_rnode_fields(name, section, mode));
  return BleRNodeSettings{std::move(rnode)};
}

std::expected<RNodeMultiSettings, InterfaceConfigError> read_rnode_multi_settings(std::string_view name,
                                                                                  const ConfigSection& section,
                                                                                  InterfaceMode mode) {
  INTERFACE_FACTORY_TRY(port, read_required_text(section, name, "port"));
  RNodeMultiSettings out{.name = std::string(name), .mode = mode, .port = std::move(port)};
  out.speed = static_cast<uint32_t>(read_unsigned(section, {"speed", "baud_rate"}, UINT32_MAX).value_or(out.speed));
  out.flow_control = get_bool(section, "flow_control").value_or(false);

  std::array<bool, kMaxRNodeVport + 1> vports_taken{};
  for (const std::string& sub_name : section.subsection_order) {
    const ConfigSection* sub = find_subsection(section, sub_name);
    if (!sub) continue;
    INTERFACE_FACTORY_TRY(subinterface, read_subinterface(out, sub_name, *sub, vports_taken));
    if (subinterface) out.subinterfaces.push_back(std::move(*subinterface));
  }
  if (out.subinterfaces.empty()) {
    return std::unexpected(InterfaceConfigError::invalid_field(
        "subinterfaces", "RNodeMultiInterface '" + out.name + "' has no enabled subinterfaces"));
  }
  if (out.subinterfaces.size() > kMaxRNodeSubinterfaces) {
    return std::unexpected(InterfaceConfigError::invalid_field(
        "subinterfaces", std::to_string(out.subinterfaces.size()) + " enabled subinterfaces exceeds max " +
                             std::to_string(kMaxRNodeSubinterfaces)));
  }
  std::stable_sort(out.subinterfaces.begin(), out.subinterfaces.end(),
                   [](const auto& a, const auto& b) { return a.vport < b.vport; });
  out.id_interval = read_unsigned(section, "id_interval");
  out.id_callsign = read_text(section, "id_callsign");
  return out;
}

}  // namespace rns::runtime
