/*
 * Edits and reads a Reticulum configuration as lines of text, and prepares the folder in which
 * each identity keeps its copy. A change of the transport key splits the text, finds the
 * "[reticulum]" section, alters or inserts one line and joins the lines again; the result reaches
 * disk through one writer that first backs up the old file. The interface listing goes another way
 * and uses the runtime's own parser, which gives it the nested subsections. Nothing is cached, so
 * each call that needs the configuration reads the file afresh.
 */
#include "corvanta-runtime/rns_config.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "rns-runtime/config/config.hpp"

namespace corvanta::runtime {
namespace {

// A section header: "[name]" longer than two characters, not a "[[subsection]]".
std::optional<std::string_view> header_name(std::string_view line) {
  const auto t = trim_ascii(line);
  // The size check drops "[]", which has no name; the "[[" check keeps a subsection from ending
  // the section it stands in.
  if (t.size() <= 2 || t.front() != '[' || t.back() != ']' || t.starts_with("[[")) return std::nullopt;
  return t.substr(1, t.size() - 2);
}

std::optional<std::string> read_config_text(const std::filesystem::path& dir) {
  auto bytes = base::read_file(dir / kRnsConfigFile);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::filesystem::path made_dir(std::filesystem::path path) {
  (void)create_private_directories(path);
  return path;
}

}  // namespace

// The result is a view into `text` and is valid only as long as the caller's buffer.
std::string_view trim_ascii(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // Taking unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
  // which would be undefined.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::filesystem::path identity_dir(const std::filesystem::path& base, std::string_view identity_hash) {
  return made_dir(base / "identities" / std::string(identity_hash));
}

std::filesystem::path identity_rns_config_dir(const std::filesystem::path& base, std::string_view identity_hash) {
  return made_dir(base / "identities" / std::string(identity_hash) / "reticulum");
}

void prepare_identity_rns_config(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (auto made = create_private_directories(target); !made) {
    BASE_LOG(warn, kRuntimeLogTarget, "failed to prepare identity Reticulum config directory",
             {"path", target.string()}, {"error", made.error().message()});
    return;
  }
  std::error_code ec;
  // An existing target configuration is kept, so repeated calls do not undo later edits. A source
  // without a file is no error: nothing is seeded or logged.
  if (std::filesystem::exists(target / kRnsConfigFile, ec) || !std::filesystem::exists(source / kRnsConfigFile, ec))
    return;
  auto text = read_config_text(source);
  auto written = text ? write_rns_config_text(target, *text) : std::unexpected(std::string("unreadable source"));
  if (!written) {
    BASE_LOG(warn, kRuntimeLogTarget, "failed to seed identity Reticulum config from app-private config",
             {"path", target.string()}, {"error", written.error()});
  }
}

std::vector<std::string> split_config_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // The last line had no break. After a final break the loop condition ends it instead, so
    // "a\nb\n" and "a\nb" both give "a" and "b".
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string join_config_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_config_line(std::string_view line) {
  const auto t = trim_ascii(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  // The first "=" splits, so "a = b=c" gives the key "a" and the value "b=c".
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::pair{lower_ascii(trim_ascii(t.substr(0, eq))), std::string(trim_ascii(t.substr(eq + 1)))};
}

std::string config_kv_line(std::string_view existing, std::string_view key, std::string_view value) {
  const size_t indent = existing.find_first_not_of(" \t");
  std::string out(existing.substr(0, indent == std::string_view::npos ? 0 : indent));
  out += key;
  out += " = ";
  out += value;
  return out;
}

// Takes the first section of that name, in any letter case. For the lines "[reticulum]", "a = 1",
// "", "[interfaces]" the range is [1, 3): the blank line belongs to it, as a "[[name]]" line
// would.
std::optional<ConfigSectionRange> find_reticulum_section(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto name = header_name(lines[i]);
    if (!name || lower_ascii(*name) != "reticulum") continue;
    size_t end = i + 1;
    while (end < lines.size() && !header_name(lines[end])) ++end;
    return ConfigSectionRange{i + 1, end};
  }
  return std::nullopt;
}

std::expected<void, std::string> write_rns_config_text(const std::filesystem::path& dir, std::string_view text) {
  if (auto made = create_private_directories(dir); !made) return std::unexpected(made.error().message());
  const auto path = dir / kRnsConfigFile;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    // The old text is saved before the new one is written; if it cannot be read or saved, the
    // configuration stays untouched. Each write replaces the backup, so it goes back one step
    // only.
    auto old = base::read_file(path);
    if (!old) return std::unexpected(old.error().message());
    if (auto kept = base::write_private_file(dir / kRnsConfigBackupFile, *old); !kept)
      return std::unexpected(kept.error().message());
  }
  if (auto written = base::write_private_file(path, base::as_span(text)); !written)
    return std::unexpected(written.error().message());
  return {};
}

bool config_enable_transport(const std::filesystem::path& dir) {
  const auto text = read_config_text(dir);
  if (!text) return false;
  const auto lines = split_config_lines(*text);
  const auto section = find_reticulum_section(lines);
  if (!section) return false;
  // The first matching line decides, and a value other than true or yes, an empty one included,
  // reads as false.
  for (size_t i = section->first; i < section->last; ++i) {
    auto kv = parse_config_line(lines[i]);
    if (!kv || kv->first != "enable_transport") continue;
    const auto value = lower_ascii(kv->second);
    return value == "true" || value == "yes";
  }
  return false;
}

bool set_config_enable_transport(const std::filesystem::path& dir, bool enabled) {
  // A missing file counts as empty and is created by the write. One that exists but cannot be read
  // fails in the write, which has to read it for the backup.
  const std::string text = read_config_text(dir).value_or("");
  auto lines = split_config_lines(text);
  const std::string_view value = enabled ? "True" : "False";
  const std::string wanted = "enable_transport = " + std::string(value);
  if (auto section = find_reticulum_section(lines)) {
    bool found = false;
    for (size_t i = section->first; i < section->last && !found; ++i) {
      auto kv = parse_config_line(lines[i]);
      if (!kv || kv->first != "enable_transport") continue;
      // Place and indentation stay, key and value are written afresh: "  Enable_Transport = yes"
      // becomes "  enable_transport = True".
      lines[i] = config_kv_line(lines[i], "enable_transport", value);
      found = true;
    }
    // `last` is the index of the next header or the line count, so this appends to the section,
    // after any blank lines at its end.
    if (!found) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section->last), wanted);
  } else {
    lines.insert(lines.begin(), {"[reticulum]", wanted, ""});
  }
  // Each line gets "\n", so a text that used "\r\n" or lacked a final break compares as changed.
  const std::string updated = join_config_lines(lines);
  // An unchanged file is not rewritten, so its backup keeps the last real edit.
  if (updated == text) return true;
  auto written = write_rns_config_text(dir, updated);
  if (!written) return false;
  return true;
}

nlohmann::json config_interfaces_json(const std::filesystem::path& dir) {
  nlohmann::json out = {{"rnode", nlohmann::json::array()},           {"auto", nlohmann::json::array()},
                        {"tcp_client", nlohmann::json::array()},      {"tcp_server", nlohmann::json::array()},
                        {"backbone_client", nlohmann::json::array()}, {"backbone_server", nlohmann::json::array()}};
  const auto text = read_config_text(dir);
  if (!text) return out;
  auto config = rns::runtime::parse_config(*text);
  if (!config) return out;
  const auto* interfaces = rns::runtime::get_section(*config, "interfaces");
  if (!interfaces) return out;
  const auto text_or_null = [](const rns::runtime::ConfigSection& s, std::string_view key) -> nlohmann::json {
    auto v = rns::runtime::get_str(s, key);
    return v ? nlohmann::json(std::string(*v)) : nlohmann::json(nullptr);
  };
  for (const auto& name : interfaces->subsection_order) {
    const auto* section = rns::runtime::find_subsection(*interfaces, name);
    if (!section) continue;
    // Type names are compared as written, and an interface of another type is left out. A
    // BackboneInterface is a client when it has "target_host" or "remote", otherwise a server.
    const auto type = rns::runtime::get_str(*section, "type").value_or("");
    std::string kind;
    if (type == "RNodeInterface" || type == "RNodeMultiInterface") kind = "rnode";
    else if (type == "AutoInterface") kind = "auto";
    else if (type == "TCPClientInterface") kind = "tcp_client";
    else if (type == "TCPServerInterface") kind = "tcp_server";
    else if (type == "BackboneInterface")
      kind = (rns::runtime::get_str(*section, "target_host") || rns::runtime::get_str(*section, "remote"))
                 ? "backbone_client"
                 : "backbone_server";
    else continue;
    // "enabled" wins over "interface_enabled", and below "target_host" over "remote". The texts
    // are not converted, so a port stays a string.
    nlohmann::json enabled = text_or_null(*section, "enabled");
    if (enabled.is_null()) enabled = text_or_null(*section, "interface_enabled");
    nlohmann::json host = text_or_null(*section, "target_host");
    if (host.is_null()) host = text_or_null(*section, "remote");
    out[kind].push_back({{"name", name},
                         {"enabled", std::move(enabled)},
                         {"target_host", std::move(host)},
                         {"target_port", text_or_null(*section, "target_port")}});
  }
  return out;
}

}  // namespace corvanta::runtime
