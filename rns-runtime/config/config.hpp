#pragma once
// The Reticulum configuration file: its sectioned text format, the record it reads into,
// and the typed getters through which the rest of the instance reads values.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/io_error.hpp"

namespace rns::runtime {

// One value: `Text` or `List`. Values stay text; typing is the getters' work.
struct ConfigValue {
  using Text = std::string;
  using List = std::vector<std::string>;
  std::variant<Text, List> value;

  bool is_text() const { return std::holds_alternative<Text>(value); }
  friend bool operator==(const ConfigValue&, const ConfigValue&) = default;
};

// A section or subsection, nested to any depth. The maps give no order; the order lists do.
struct ConfigSection {
  std::vector<std::string> key_order;
  std::vector<std::string> subsection_order;
  std::map<std::string, ConfigValue, std::less<>> values;
  std::map<std::string, ConfigSection, std::less<>> subsections;

  friend bool operator==(const ConfigSection&, const ConfigSection&) = default;
};

struct ReticulumConfig {
  std::vector<std::string> section_order;
  std::map<std::string, ConfigSection, std::less<>> sections;

  friend bool operator==(const ReticulumConfig&, const ReticulumConfig&) = default;
};

struct ConfigError {
  enum class Kind { Io, InvalidValue, Parse };
  Kind kind = Kind::Parse;
  base::IoError io;         // Io
  std::string section;      // InvalidValue
  std::string key;          // InvalidValue
  size_t line = 0;          // Parse: 1-based physical line where the header or entry begins
  std::string message;      // InvalidValue, Parse

  static ConfigError from_io(base::IoError error);
  static ConfigError parse(size_t line, std::string message);
  // The text shown to a user: the OS error, "[section] key: message" or "line N: message".
  std::string text() const;
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// An `InvalidValue` error holding copies of the three strings.
ConfigError invalid_value_error(std::string_view section, std::string_view key, std::string_view message);

// Reads the whole text; the first error stops it and no partial record is returned.
std::expected<ReticulumConfig, ConfigError> parse_config(std::string_view text);

// The part one physical line plays for the reader. A comment-only or blank line is Blank; the
// lines after the opening of a multi-line value, up to its closing one, are Continuation.
struct ConfigLine {
  enum class Role { Blank, Header, Entry, Continuation };
  Role role = Role::Blank;
  size_t depth = 0;  // Header: 1 for a section, 2 for a subsection, ...
  std::string name;  // Header: the section's name; Entry: the key; both as the reader takes them
};

struct ConfigReading {
  ReticulumConfig config;
  std::vector<ConfigLine> lines;  // one per physical line ("\n" ends a line, a "\r" before it is dropped)
};

// The same reading with the part each line plays, for editors that must find what the reader finds.
std::expected<ConfigReading, ConfigError> read_config_lines(std::string_view text);

// Trims `token` and takes the inside of a quoted token as written; the error is a message.
std::expected<std::string, std::string> unquote_config_token(std::string_view token);

const ConfigSection* get_section(const ReticulumConfig& config, std::string_view name);
const ConfigSection* find_subsection(const ConfigSection& section, std::string_view name);
// The subsection `name` under the section `interfaces`.
const ConfigSection* interface_section(const ReticulumConfig& config, std::string_view name);

// Trims Unicode white space at both ends, as the reader trims unquoted values.
std::string_view trim_config_text(std::string_view text);
// Lower-cases ASCII letters only. Against the configuration's fixed words (booleans, modes)
// this decides as full Unicode lower-casing would: the only non-ASCII letter that lower-cases
// into ASCII is the Kelvin sign, and none of those words holds a "k".
std::string lower_config_word(std::string_view text);

std::optional<std::string_view> get_str(const ConfigSection& section, std::string_view key);
std::optional<bool> get_bool(const ConfigSection& section, std::string_view key);
std::expected<std::optional<bool>, ConfigError> get_bool_checked(const ConfigSection& section,
                                                                 std::string_view section_name,
                                                                 std::string_view key);
// Used only on the `reticulum` section, whose name the error carries.
std::expected<std::optional<uint64_t>, ConfigError> get_u64_checked(const ConfigSection& section,
                                                                    std::string_view key);
std::expected<std::optional<double>, ConfigError> get_f64_checked(const ConfigSection& section,
                                                                  std::string_view key);
std::optional<int64_t> get_i64(const ConfigSection& section, std::string_view key);
std::optional<std::vector<std::string_view>> get_list(const ConfigSection& section, std::string_view key);

// Every item of the list `key` of the `reticulum` section must be 32 hexadecimal digits;
// a missing key passes.
std::expected<void, ConfigError> validate_identity_hash_list(const ConfigSection& reticulum, std::string_view key);

}  // namespace rns::runtime
