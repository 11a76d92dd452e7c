#pragma once
// What every interface kind reader shares: the factory's error record, the mode words, and
// the lenient readings of one key (an optional value that does not read as its type is
// absent, never an error).

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rns-interface/config_types.hpp"
#include "rns-runtime/config/config.hpp"

// Binds `var` to the value of `expr`, or returns its error from the enclosing reader.
#define INTERFACE_FACTORY_TRY(var, expr)                                      \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result).error()); \
  auto var = std::move(*var##_result)

namespace rns::runtime {

using InterfaceMode = iface::InterfaceMode;

struct InterfaceConfigError {
  enum class Kind { UnknownType, MissingField, InvalidField, Disabled };
  Kind kind = Kind::UnknownType;
  std::string type;            // UnknownType: the `type` text
  std::string interface_name;  // MissingField
  std::string field;           // MissingField: the key; InvalidField: the path
  std::string message;         // InvalidField; Disabled: the name or an explanation

  static InterfaceConfigError unknown_type(std::string_view type);
  static InterfaceConfigError missing_field(std::string_view interface_name, std::string_view field);
  static InterfaceConfigError invalid_field(std::string_view path, std::string_view message);
  static InterfaceConfigError disabled(std::string_view text);

  std::string text() const;
  friend bool operator==(const InterfaceConfigError&, const InterfaceConfigError&) = default;
};

// The mode of a mode word, matched after lower-casing; nothing for an unknown word.
std::optional<InterfaceMode> parse_interface_mode(std::string_view text);

// "{name}.{key}", the path of most field errors.
std::string field_path(std::string_view name, std::string_view key);

std::optional<std::string> read_text(const ConfigSection& section, std::string_view key);
// An optional plus sign and decimal digits whose value is at most `max`; a wider value is
// unreadable, so a narrow field never receives a truncated number.
std::optional<uint64_t> read_unsigned(const ConfigSection& section, std::string_view key, uint64_t max = UINT64_MAX);
// The first alternative that reads, passing over one present but unreadable.
std::optional<uint64_t> read_unsigned(const ConfigSection& section, std::initializer_list<std::string_view> keys,
                                      uint64_t max = UINT64_MAX);
std::optional<double> read_float(const ConfigSection& section, std::string_view key);
// Items of a `List`, or a `Text` cut at every comma; each trimmed, empty items dropped.
std::vector<std::string> read_list(const ConfigSection& section, std::string_view key);

// An unsigned integer above 65535 is an error; anything unreadable is absent.
std::expected<std::optional<uint16_t>, InterfaceConfigError> read_optional_port(const ConfigSection& section,
                                                                                std::string_view name,
                                                                                std::string_view key);

}  // namespace rns::runtime
