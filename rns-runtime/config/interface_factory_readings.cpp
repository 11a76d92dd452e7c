/*
 * Turns the text of one configuration section into typed optional values and builds the error
 * records that go with them. Each reader looks a key up through the config getters and reports an
 * unusable value as an empty result, so the caller decides whether that means a default or a
 * missing field; read_optional_port can also return an error. The error factories fill just the
 * members their kind uses, and text() chooses its sentence by that kind.
 */
#include "rns-runtime/config/interface_factory_readings.hpp"

#include <array>
#include <utility>

namespace rns::runtime {

InterfaceConfigError InterfaceConfigError::unknown_type(std::string_view type) {
  InterfaceConfigError out;
  out.kind = Kind::UnknownType;
  out.type = type;
  return out;
}

InterfaceConfigError InterfaceConfigError::missing_field(std::string_view interface_name, std::string_view field) {
  InterfaceConfigError out;
  out.kind = Kind::MissingField;
  out.interface_name = interface_name;
  out.field = field;
  return out;
}

InterfaceConfigError InterfaceConfigError::invalid_field(std::string_view path, std::string_view message) {
  InterfaceConfigError out;
  out.kind = Kind::InvalidField;
  out.field = path;
  out.message = message;
  return out;
}

InterfaceConfigError InterfaceConfigError::disabled(std::string_view text) {
  InterfaceConfigError out;
  out.kind = Kind::Disabled;
  out.message = text;
  return out;
}

std::string InterfaceConfigError::text() const {
  switch (kind) {
    case Kind::UnknownType:
      return "unknown interface type: " + type;
    case Kind::MissingField:
      return "missing required field '" + field + "' for interface '" + interface_name + "'";
    case Kind::InvalidField:
      return "invalid value for '" + field + "': " + message;
    case Kind::Disabled:
      return "interface disabled: " + message;
  }
  // Reached when kind holds a value outside the four enumerators; without it that path would leave
  // the function with no returned string.
  return message;
}

std::optional<InterfaceMode> parse_interface_mode(std::string_view text) {
  struct Word {
    std::string_view word;
    InterfaceMode mode;
  };
  static constexpr std::array<Word, 11> kWords = {{
      {"full", InterfaceMode::Full},
      {"pointtopoint", InterfaceMode::PointToPoint},
      {"point_to_point", InterfaceMode::PointToPoint},
      {"ap", InterfaceMode::AccessPoint},
      {"access_point", InterfaceMode::AccessPoint},
      {"accesspoint", InterfaceMode::AccessPoint},
      {"roaming", InterfaceMode::Roaming},
      {"boundary", InterfaceMode::Boundary},
      {"gw", InterfaceMode::Gateway},
      {"gateway", InterfaceMode::Gateway},
      {"internal", InterfaceMode::Internal},
  }};
  // The table is in lower case, so lowering the input once is enough: "AP" becomes "ap" and gives
  // AccessPoint.
  std::string lowered = lower_config_word(text);
  for (const Word& w : kWords) {
    if (w.word == lowered) return w.mode;
  }
  return std::nullopt;
}

std::string field_path(std::string_view name, std::string_view key) {
  std::string path(name);
  path += '.';
  path += key;
  return path;
}

std::optional<std::string> read_text(const ConfigSection& section, std::string_view key) {
  auto text = get_str(section, key);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<uint64_t> read_unsigned(const ConfigSection& section, std::string_view key, uint64_t max) {
  // The checked getter has exactly this grammar; its error only means "does not read".
  auto value = get_u64_checked(section, key);
  // Three cases fold into one empty result: the getter's error, an absent key and a value above
  // max. With max 255, the text 256 gives nothing.
  if (!value || !*value || **value > max) return std::nullopt;
  return **value;
}

std::optional<uint64_t> read_unsigned(const ConfigSection& section, std::initializer_list<std::string_view> keys,
                                      uint64_t max) {
  for (std::string_view key : keys) {
    if (auto value = read_unsigned(section, key, max)) return value;
  }
  return std::nullopt;
}

std::optional<double> read_float(const ConfigSection& section, std::string_view key) {
  auto value = get_f64_checked(section, key);
  // On success *value is itself an optional, so an absent key passes through as empty. No range is
  // applied here.
  if (!value) return std::nullopt;
  return *value;
}

std::vector<std::string> read_list(const ConfigSection& section, std::string_view key) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view item) {
    item = trim_config_text(item);
    if (!item.empty()) out.emplace_back(item);
  };
  if (auto text = get_str(section, key)) {
    std::string_view rest = *text;
    // Each pass takes the text before the next comma and then drops it with its comma; the add
    // after the loop takes the remainder. For "a,,b" the passes add "a" and skip an empty item,
    // and the last add takes "b".
    for (size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest.remove_prefix(comma + 1)) {
      add(rest.substr(0, comma));
    }
    add(rest);
  } else if (auto items = get_list(section, key)) {
    for (std::string_view item : *items) add(item);
  }
  return out;
}

std::expected<std::optional<uint16_t>, InterfaceConfigError> read_optional_port(const ConfigSection& section,
                                                                                std::string_view name,
                                                                                std::string_view key) {
  // Read with the full 64-bit limit, so 70000 arrives as a number and can be reported. With 65535
  // as the limit it would look absent.
  auto value = read_unsigned(section, key);
  if (!value) return std::nullopt;
  if (*value > UINT16_MAX) {
    return std::unexpected(InterfaceConfigError::invalid_field(
        field_path(name, key), std::to_string(*value) + " is not a valid port (0-65535)"));
  }
  return static_cast<uint16_t>(*value);
}

}  // namespace rns::runtime
