#pragma once
// The text store under every edit of a Reticulum configuration directory: the per-identity
// folders, reading and replacing the "config" file, the line-level helpers the editors and the
// runtime start share, the transport switch and the summary of configured interfaces.
//
//   auto dir = identity_rns_config_dir(app_dir, hash);
//   prepare_identity_rns_config(app_dir / "reticulum", dir);
//   set_config_enable_transport(dir, true);
//
// Nothing here builds a parse tree: each operation scans lines and rewrites only its own, so
// comments and the user's formatting survive. Folders are owner-only (0700) and the file 0600:
// it may hold access-code passphrases and the instance's rpc key.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta::runtime {

// The file names inside a configuration directory.
inline constexpr std::string_view kRnsConfigFile = "config";
inline constexpr std::string_view kRnsConfigBackupFile = "config.backup";

// base/"identities"/hash and base/"identities"/hash/"reticulum", created when missing (errors
// ignored: the caller's next file step reports them).
std::filesystem::path identity_dir(const std::filesystem::path& base, std::string_view identity_hash);
std::filesystem::path identity_rns_config_dir(const std::filesystem::path& base, std::string_view identity_hash);

// The configuration written into a directory that holds none.
std::string default_rns_config_text();

// Creates `target` and, when it holds no configuration yet, seeds it with the one in `source`,
// without a "Default Interface" subsection that holds only the default automatic interface.
// Failures are logged and leave `target` as it is.
void prepare_identity_rns_config(const std::filesystem::path& source, const std::filesystem::path& target);

// Unicode white space trimmed at both ends, quickly where the ends are ASCII.
std::string_view trim_config_text(std::string_view text);
// ASCII white space trimmed at both ends; ASCII letters lower-cased.
std::string_view trim_ascii(std::string_view text);
std::string lower_ascii(std::string_view text);

// Lines without their line breaks ("\r\n" or "\n"); no empty last line for a final break.
std::vector<std::string> split_config_lines(std::string_view text);
// The same lines as views into `text`, for scans that change nothing.
std::vector<std::string_view> config_line_views(std::string_view text);
// The lines joined with "\n", ending with "\n" (one ending in "\r" takes "\r\n").
std::string join_config_lines(const std::vector<std::string>& lines);
// Appends one line and its line end; a line ending in "\r" is read back with it.
void append_config_line(std::string& out, std::string_view line);
// The strict parser: (key ASCII lower-cased, value) of a "key = value" line; nothing for an
// empty line, a comment, a line without "=" or an empty key. A "#" outside quotes ends the
// value; one pair of enclosing quotes is removed.
std::optional<std::pair<std::string, std::string>> parse_config_line(std::string_view line);
// The plain parser: (key Unicode lower-cased, value), both trimmed, split at the first "=";
// quotes and "#" stay in the value.
std::optional<std::pair<std::string, std::string>> split_config_key_value(std::string_view line);
// "key = value" with the indentation of `existing`.
std::string config_kv_line(std::string_view existing, std::string_view key, std::string_view value);
std::string config_kv_line(std::string_view existing, std::string_view key, uint16_t value);

// Whether a trimmed line is a section or subsection header: non-empty, in brackets.
bool is_config_header(std::string_view trimmed);
// The trimmed name inside a trimmed "[[ name ]]" line of at least four characters.
std::optional<std::string_view> config_subsection_name(std::string_view trimmed);

// The lines [first, last) of the "[reticulum]" section, its header at `first - 1`.
struct ConfigSectionRange {
  size_t first = 0;
  size_t last = 0;
  friend bool operator==(const ConfigSectionRange&, const ConfigSectionRange&) = default;
};
std::optional<ConfigSectionRange> find_reticulum_section(const std::vector<std::string>& lines);

// The text of dir/"config"; nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_rns_config_text(const std::filesystem::path& dir);
// Writes `text` as dir/"config" (creating `dir`), keeping the previous file as
// "config.backup"; the file is replaced whole or not at all.
std::expected<void, std::string> write_rns_config_text(const std::filesystem::path& dir, std::string_view text);

// The "enable_transport" value of the "[reticulum]" section: true for 1, on, yes or true.
bool config_enable_transport(const std::filesystem::path& dir);
// The same for a text.
bool config_enable_transport_of(std::string_view text);
// Makes "enable_transport" say "True" or "False", adding the key or the section when missing
// (a missing file becomes the default text); true when the file was written.
bool set_config_enable_transport(const std::filesystem::path& dir, bool enabled);

// The configured interfaces by kind: {"rnode": [...], "auto": [...], "tcp_client": [...],
// "tcp_server": [...], "backbone_client": [...], "backbone_server": [...]}, each entry
// {"name", "type", and every other key lower-cased with its value as written}. Empty lists
// when the file is missing or unreadable.
nlohmann::json config_interfaces_json(const std::filesystem::path& dir);
// The same for a text.
nlohmann::json config_interfaces_json_of(std::string_view text);
// Whether the instance builds the interface of one summary entry: false when its "enabled",
// or else its "interface_enabled", text reads as 0, no, off or false.
bool section_enabled(const nlohmann::json& entry);

}  // namespace corvanta::runtime
