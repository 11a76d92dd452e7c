#include "corvanta-runtime/rns_config/editors.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include "corvanta-runtime/rns_config/store.hpp"
#include "rns-runtime/config/config.hpp"

namespace corvanta::runtime {
namespace {

// The `interfaces` header, also with a comment after it on the same line.
bool interfaces_header(std::string_view line) {
  auto t = trim_config_text(line.substr(0, line.find('#')));
  if (t.size() < 3 || t.front() != '[' || t.back() != ']' || t.starts_with("[[")) return false;
  return trim_config_text(t.substr(1, t.size() - 2)) == "interfaces";
}

// Writes `text` when the instance reads it and, when `name` is given, it holds exactly one
// subsection of that name.
bool write_checked(const std::filesystem::path& dir, const std::string& text, std::optional<std::string_view> name) {
  if (name) {
    const auto wanted = trim_config_text(*name);
    size_t headers = 0;
    for (const auto line : config_line_views(text)) {
      const auto inside = config_subsection_name(trim_config_text(line));
      headers += inside && *inside == wanted;
    }
    if (headers != 1) return false;
  }
  if (!rns::runtime::parse_config(text)) return false;
  return write_rns_config_text(dir, text).has_value();
}

bool managed_key(std::string_view key, std::span<const ManagedKeys> managed) {
  return std::any_of(managed.begin(), managed.end(),
                     [&](ManagedKeys group) { return std::find(group.begin(), group.end(), key) != group.end(); });
}

// Drops the blank lines at the end of `text`, whose every line ends with '\n'.
void drop_trailing_blank_lines(std::string& text) {
  while (!text.empty()) {
    const size_t previous_end = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    const size_t start = previous_end == std::string::npos ? 0 : previous_end + 1;
    if (!trim_config_text(std::string_view(text).substr(start, text.size() - 1 - start)).empty()) return;
    text.erase(start);
  }
}

}  // namespace

std::optional<std::string> config_text_to_edit(const std::filesystem::path& dir, bool missing_is_empty) {
  if (auto text = read_rns_config_text(dir)) return text;
  std::error_code ec;
  if (missing_is_empty && !std::filesystem::exists(dir / kRnsConfigFile, ec) && !ec) return std::string();
  return std::nullopt;
}

StrippedText strip_interface_sections(std::string_view text, std::span<const std::string> names) {
  std::unordered_set<std::string_view> wanted;
  for (const auto& name : names)
    if (auto t = trim_config_text(name); !t.empty()) wanted.insert(t);
  StrippedText out;
  out.text.reserve(text.size() + 1);
  bool skipping = false;
  for (const auto line : config_line_views(text)) {
    const auto t = trim_config_text(line);
    if (skipping && !t.starts_with('[')) continue;
    skipping = false;
    // Matched on the trimmed inside, as the instance reads the name.
    if (const auto inside = config_subsection_name(t); inside && wanted.contains(*inside)) {
      // The blank lines before it go with it: a section is written back with its own, and
      // would otherwise stand one blank line further down at every rewrite.
      drop_trailing_blank_lines(out.text);
      skipping = true;
      out.removed = true;
      continue;
    }
    out.text += line;
    out.text += '\n';
  }
  return out;
}

std::string insert_interface_section(std::string_view text, std::string_view section_text) {
  std::string out;
  out.reserve(text.size() + section_text.size() + 16);
  bool in_interfaces = false, inserted = false;
  for (const auto line : config_line_views(text)) {
    const auto t = trim_config_text(line);
    if (in_interfaces && t.starts_with('[') && !t.starts_with("[[")) {
      out += section_text;
      inserted = true;
      in_interfaces = false;
    }
    if (!inserted && interfaces_header(line)) in_interfaces = true;
    out += line;
    out += '\n';
  }
  if (in_interfaces && !inserted) {
    out += section_text;
    inserted = true;
  }
  if (!inserted) {
    out += "\n[interfaces]\n";
    out += section_text;
  }
  return out;
}

bool add_interface_to_config(const std::filesystem::path& dir, std::string_view name, std::string_view section_text) {
  const auto text = config_text_to_edit(dir, true);
  return text && add_interface_to_config_text(dir, *text, name, section_text);
}

bool add_interface_to_config_text(const std::filesystem::path& dir, std::string_view text, std::string_view name,
                                  std::string_view section_text) {
  if (!interface_name_valid(name)) return false;
  const std::string names[] = {std::string(name)};
  const auto stripped = strip_interface_sections(text, names);
  return write_checked(dir, insert_interface_section(stripped.text, section_text), name);
}

bool remove_interface_from_config(const std::filesystem::path& dir, std::string_view name) {
  const std::string names[] = {std::string(name)};
  return remove_interfaces_from_config(dir, names);
}

bool remove_interfaces_from_config(const std::filesystem::path& dir, std::span<const std::string> names) {
  if (!std::all_of(names.begin(), names.end(), [](const std::string& n) { return interface_name_valid(n); }))
    return false;
  const auto text = config_text_to_edit(dir, false);
  if (!text) return false;
  return write_checked(dir, strip_interface_sections(*text, names).text, std::nullopt);
}

bool update_interface_in_config(const std::filesystem::path& dir, std::string_view old_name, std::string_view new_name,
                                std::string_view section_text, std::span<const ManagedKeys> managed) {
  const auto text = config_text_to_edit(dir, false);
  return text && update_interface_in_config(dir, *text, old_name, new_name, section_text, managed);
}

bool update_interface_in_config(const std::filesystem::path& dir, std::string_view text, std::string_view old_name,
                                std::string_view new_name, std::string_view section_text,
                                std::span<const ManagedKeys> managed) {
  if (!interface_name_valid(old_name) || !interface_name_valid(new_name)) return false;
  const auto lines = config_line_views(text);
  const auto old_trimmed = trim_config_text(old_name);
  std::string combined(section_text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto inside = config_subsection_name(trim_config_text(lines[i]));
    if (!inside || *inside != old_trimmed) continue;
    for (size_t j = i + 1; j < lines.size() && !is_config_header(trim_config_text(lines[j])); ++j) {
      const auto kv = parse_config_line(lines[j]);
      if (!kv || managed_key(kv->first, managed)) continue;
      combined += lines[j];
      combined += '\n';
    }
    break;
  }
  std::vector<std::string> names = {std::string(old_name)};
  if (trim_config_text(new_name) != old_trimmed) names.emplace_back(new_name);
  const auto stripped = strip_interface_sections(text, names);
  if (!stripped.removed) return false;
  return write_checked(dir, insert_interface_section(stripped.text, combined), new_name);
}

bool update_tcp_connection_in_config(const std::filesystem::path& dir, std::string_view old_name,
                                     std::string_view new_name, std::string_view host, uint16_t port,
                                     const IfacOptions& ifac) {
  if (!interface_name_valid(old_name) || !interface_name_valid(new_name) || host.empty() || !value_text_valid(host) ||
      !ifac_options_valid(ifac))
    return false;
  const ManagedKeys groups[] = {kCommonKeys, kAccessCodeKeys, kTcpClientKeys};
  return update_interface_in_config(dir, old_name, new_name, tcp_client_lines(new_name, host, port, ifac), groups);
}

bool set_interface_enabled_in_config(const std::filesystem::path& dir, std::string_view name, bool enabled) {
  if (!interface_name_valid(name)) return false;
  const auto text = config_text_to_edit(dir, false);
  if (!text) return false;
  auto lines = split_config_lines(*text);
  const auto wanted = trim_config_text(name);
  const std::string_view value = enabled ? "true" : "false";
  bool matched = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto inside = config_subsection_name(trim_config_text(lines[i]));
    if (!inside || *inside != wanted) continue;
    matched = true;
    size_t end = i + 1;
    while (end < lines.size() && !is_config_header(trim_config_text(lines[end]))) ++end;
    std::optional<size_t> flag, after = i;
    for (size_t j = i + 1; j < end && !flag; ++j) {
      const auto kv = parse_config_line(lines[j]);
      if (!kv) continue;
      if (kv->first == "enabled" || kv->first == "interface_enabled") {
        lines[j] = config_kv_line(lines[j], kv->first, value);
        flag = j;
      } else if (kv->first == "type" || kv->first == "interface_type") {
        after = j;
      }
    }
    if (!flag) {
      // Later type lines too: the new line goes after the last one.
      for (size_t j = *after + 1; j < end; ++j)
        if (const auto kv = parse_config_line(lines[j]); kv && (kv->first == "type" || kv->first == "interface_type"))
          after = j;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*after + 1), "    enabled = " + std::string(value));
      i = end;  // the body moved by one line
    }
  }
  if (!matched) return false;
  return write_checked(dir, join_config_lines(lines), std::nullopt);
}

}  // namespace corvanta::runtime
