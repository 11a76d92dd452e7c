#pragma once
// The messenger's edits of a Reticulum configuration directory: the per-identity folders, the
// line-level helpers that change one key and leave every other byte alone, and the readers of
// the few values the runtime decides on.
//
//   auto dir = identity_rns_config_dir(app_dir, hash);
//   prepare_identity_rns_config(app_dir / "reticulum", dir);
//   set_config_enable_transport(dir, true);
//
// Folders are created owner-only (0700): they hold routing state and the node's identity.

#include <nlohmann/json.hpp>

#include <cstddef>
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

// Creates `target` and, when it holds no configuration yet, seeds it with the one in `source`.
// Failures are logged and leave `target` as it is.
void prepare_identity_rns_config(const std::filesystem::path& source, const std::filesystem::path& target);

// ASCII white space trimmed at both ends; ASCII letters lower-cased.
std::string_view trim_ascii(std::string_view text);
std::string lower_ascii(std::string_view text);

// Lines without their line breaks ("\r\n" or "\n"); no empty last line for a final break.
std::vector<std::string> split_config_lines(std::string_view text);
// The lines joined with "\n", ending with "\n".
std::string join_config_lines(const std::vector<std::string>& lines);
// (key lower-cased, value), both trimmed; nothing for an empty line, a comment or a line
// without "=".
std::optional<std::pair<std::string, std::string>> parse_config_line(std::string_view line);
// "key = value" with the indentation of `existing`.
std::string config_kv_line(std::string_view existing, std::string_view key, std::string_view value);

// The lines [first, last) of the "[reticulum]" section, its header at `first - 1`.
struct ConfigSectionRange {
  size_t first = 0;
  size_t last = 0;
  friend bool operator==(const ConfigSectionRange&, const ConfigSectionRange&) = default;
};
std::optional<ConfigSectionRange> find_reticulum_section(const std::vector<std::string>& lines);

// Writes `text` as dir/"config" (creating `dir`), keeping the previous file as
// "config.backup"; the file is replaced whole or not at all.
std::expected<void, std::string> write_rns_config_text(const std::filesystem::path& dir, std::string_view text);

// The "enable_transport" value of the "[reticulum]" section: true for true or yes (any case).
bool config_enable_transport(const std::filesystem::path& dir);
// Makes "enable_transport" say `enabled`, adding the key or the section when missing; true
// when the file says so afterwards.
bool set_config_enable_transport(const std::filesystem::path& dir, bool enabled);

// The configured interfaces by kind: {"rnode": [...], "auto": [...], "tcp_client": [...],
// "tcp_server": [...], "backbone_client": [...], "backbone_server": [...]}, each entry
// {"name", "enabled", "target_host", "target_port"} with texts as written or null. Empty lists
// when the file is missing or does not parse.
nlohmann::json config_interfaces_json(const std::filesystem::path& dir);

}  // namespace corvanta::runtime
