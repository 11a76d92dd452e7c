/*
 * Adds, replaces, removes, updates and pauses the interface subsections of a Reticulum
 * configuration, carrying its other lines over. An edit reads the text into a layout that gives
 * each line a role, then builds two results side by side: the new text from the lines, and the
 * parsed configuration the edit should yield. The new text is parsed again and reaches disk only
 * if it equals that second result. A change to how the text is built therefore needs the matching
 * change in how the configuration is built, or the edit returns false.
 */
#include "corvanta-runtime/rns_config/editors.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "corvanta-runtime/rns_config/store.hpp"
#include "rns-runtime/config/config.hpp"

namespace corvanta::runtime {
namespace {

namespace rr = rns::runtime;
using Role = rr::ConfigLine::Role;
constexpr std::string_view kInterfaces = "interfaces";

// A text as the instance's reader takes it: its reading and the part each line plays.
struct Layout {
  // Views into the text passed to layout_of, which must stay alive and unchanged while the layout
  // is used.
  std::vector<std::string_view> lines;
  rr::ConfigReading reading;
};

std::optional<Layout> layout_of(std::string_view text) {
  auto reading = rr::read_config_lines(text);
  if (!reading) return std::nullopt;
  Layout out{.lines = config_line_views(text), .reading = std::move(*reading)};
  // Both split at "\n" and drop a "\r" before it: one role per line.
  if (out.lines.size() != out.reading.lines.size()) return std::nullopt;
  return out;
}

bool is_header(const rr::ConfigLine& line, size_t max_depth) {
  return line.role == Role::Header && line.depth <= max_depth;
}

// The name as the reader takes it from a header; nothing when no header could carry it.
std::optional<std::string> read_name(std::string_view name) {
  // Quotes are taken off as for a header, so a quoted name and its plain form find the same
  // subsection.
  auto read = rr::unquote_config_token(name);
  if (!read || read->empty()) return std::nullopt;
  return *read;
}

// The line of the subsection `name` of `interfaces`.
std::optional<size_t> interface_header_line(const Layout& layout, std::string_view name) {
  bool in_interfaces = false;
  for (size_t i = 0; i < layout.reading.lines.size(); ++i) {
    const auto& line = layout.reading.lines[i];
    if (line.role != Role::Header) continue;
    // Each top-level header switches the state, so a subsection of the same name under another
    // section is not taken.
    if (line.depth == 1) in_interfaces = line.name == kInterfaces;
    if (in_interfaces && line.depth == 2 && line.name == name) return i;
  }
  return std::nullopt;
}

// The end of the subsection whose header is at `header`: its nested subsections belong to it.
size_t subsection_end(const Layout& layout, size_t header) {
  // With [[A]] at index 1, a key at 2, [[[sub]]] at 3, its key at 4 and [[B]] at 5, the end is 5;
  // a top-level header would end it as well.
  size_t end = header + 1;
  while (end < layout.lines.size() && !is_header(layout.reading.lines[end], 2)) ++end;
  return end;
}

// The end of the key lines the subsection holds itself, before any nested one.
size_t own_body_end(const Layout& layout, size_t header) {
  // In the example of subsection_end this stops at 3, so key edits do not reach into the nested
  // subsection.
  size_t end = header + 1;
  while (end < layout.lines.size() && layout.reading.lines[end].role != Role::Header) ++end;
  return end;
}

// Drops the blank lines at the end of `text`, whose every line ends with '\n'.
void drop_trailing_blank_lines(std::string& text) {
  while (!text.empty()) {
    // Finds the break before the last line; the size test keeps `size() - 2` from wrapping on a
    // one-character text. "a\n\n" has size 3: the break is at 1, the line starting at 2 is empty
    // and erased, and the next turn meets "a" and stops.
    const size_t previous_end = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    const size_t start = previous_end == std::string::npos ? 0 : previous_end + 1;
    if (!trim_config_text(std::string_view(text).substr(start, text.size() - 1 - start)).empty()) return;
    text.erase(start);
  }
}

StrippedText strip_layout(const Layout& layout, const std::set<std::string, std::less<>>& wanted) {
  StrippedText out;
  bool in_interfaces = false;
  for (size_t i = 0; i < layout.lines.size();) {
    const auto& line = layout.reading.lines[i];
    if (line.role == Role::Header && line.depth == 1) in_interfaces = line.name == kInterfaces;
    if (in_interfaces && line.role == Role::Header && line.depth == 2 && wanted.contains(line.name)) {
      // The blank lines before it go with it: a section is written back with its own, and
      // would otherwise stand one blank line further down at every rewrite.
      drop_trailing_blank_lines(out.text);
      out.removed = true;
      // `i` lands on the next header or the end and is not advanced further, so a wanted
      // subsection right behind this one is seen too.
      i = subsection_end(layout, i);
      continue;
    }
    append_config_line(out.text, layout.lines[i]);
    ++i;
  }
  return out;
}

std::string insert_into_layout(const Layout& layout, std::string_view section_text) {
  std::string out;
  bool in_interfaces = false, inserted = false, seen = false;
  for (size_t i = 0; i < layout.lines.size(); ++i) {
    const auto& line = layout.reading.lines[i];
    if (is_header(line, 1)) {
      // The end of `interfaces` shows only at the next top-level header, so the section goes in
      // just before it, last among the interfaces. It is added as it stands and must end with its
      // own line break, or that header would run on from it.
      if (in_interfaces && !inserted) {
        out += section_text;
        inserted = true;
      }
      in_interfaces = line.name == kInterfaces;
      seen = seen || in_interfaces;
    }
    append_config_line(out, layout.lines[i]);
  }
  if (in_interfaces && !inserted) {
    out += section_text;
    inserted = true;
  }
  if (!seen) {
    out += "\n[interfaces]\n";
    out += section_text;
  }
  return out;
}

// The one subsection `section_text` holds, with its name; nothing when it holds anything else.
std::optional<std::pair<std::string, rr::ConfigSection>> section_reading(std::string_view section_text) {
  // The added header lets a bare subsection parse as a whole configuration. Keys before the
  // subsection, a second subsection or another section are refused, so an edit brings in exactly
  // one interface.
  auto read = rr::parse_config("[interfaces]\n" + std::string(section_text));
  if (!read || read->section_order.size() != 1) return std::nullopt;
  auto& interfaces = read->sections.begin()->second;
  if (!interfaces.key_order.empty() || interfaces.subsection_order.size() != 1) return std::nullopt;
  auto& [name, section] = *interfaces.subsections.begin();
  return std::pair{name, std::move(section)};
}

void remove_interfaces(rr::ReticulumConfig& config, const std::set<std::string, std::less<>>& names) {
  auto it = config.sections.find(kInterfaces);
  if (it == config.sections.end()) return;
  auto& interfaces = it->second;
  // The order list and the map both name each subsection, so both must lose it; an absent name
  // changes nothing.
  std::erase_if(interfaces.subsection_order, [&](const std::string& n) { return names.contains(n); });
  for (const auto& name : names) interfaces.subsections.erase(name);
}

void append_interface(rr::ReticulumConfig& config, std::string name, rr::ConfigSection section) {
  if (!config.sections.contains(kInterfaces)) config.section_order.emplace_back(kInterfaces);
  auto& interfaces = config.sections[std::string(kInterfaces)];
  // The name is copied into the order before it is moved into the map. `emplace` keeps an existing
  // entry, so a subsection of this name has to be removed first.
  interfaces.subsection_order.push_back(name);
  interfaces.subsections.emplace(std::move(name), std::move(section));
}

// Writes `text` only when the reader finds in it exactly what the edit meant.
bool write_if_read_as(const std::filesystem::path& dir, const std::string& text, const rr::ReticulumConfig& meant) {
  // False stands for a text that does not parse, one that reads differently, or a failed write; in
  // the first two cases no file is touched.
  auto read = rr::parse_config(text);
  if (!read || *read != meant) return false;
  return write_rns_config_text(dir, text).has_value();
}

// Replaces the subsections `replaced` by the one `section_text` holds, which must be named `name`.
bool replace_in_text(const std::filesystem::path& dir, std::string_view text, std::set<std::string, std::less<>> replaced,
                     std::string_view name, std::string_view section_text) {
  auto layout = layout_of(text);
  auto section = section_reading(section_text);
  if (!layout || !section || section->first != name) return false;
  // The new name joins the removed ones, so writing over an interface of the same name leaves one,
  // not a duplicate.
  replaced.insert(section->first);
  const auto stripped = strip_layout(*layout, replaced);
  // Removal shifts the lines, so their roles are read again before the insertion.
  auto stripped_layout = layout_of(stripped.text);
  if (!stripped_layout) return false;
  rr::ReticulumConfig meant = std::move(layout->reading.config);
  remove_interfaces(meant, replaced);
  // Appended last, as insert_into_layout puts the text last among the interfaces.
  append_interface(meant, std::move(section->first), std::move(section->second));
  return write_if_read_as(dir, insert_into_layout(*stripped_layout, section_text), meant);
}

bool managed_key(std::string_view key, std::span<const ManagedKeys> managed) {
  return std::any_of(managed.begin(), managed.end(),
                     [&](ManagedKeys group) { return std::find(group.begin(), group.end(), key) != group.end(); });
}

bool flag_key(std::string_view lower) { return lower == "enabled" || lower == "interface_enabled"; }
bool type_key(std::string_view lower) { return lower == "type" || lower == "interface_type"; }

// The key a flag line is written with: lower-cased, as the node reads it, unless the subsection
// holds that key already (the reader takes keys as written, so "Enabled" beside "enabled" is
// another key, and lower-casing it would make a duplicate the reader refuses).
std::string flag_key_written(std::string_view key, const std::vector<std::string_view>& keys) {
  // "Enabled" alone becomes "enabled"; beside an "enabled" it stays "Enabled".
  const std::string lower = lower_ascii(key);
  if (lower == key || std::find(keys.begin(), keys.end(), lower) == keys.end()) return lower;
  return std::string(key);
}

// The reading a pause or resume means: every flag key, lower-cased where that makes no
// duplicate, takes the value; without one, "enabled" comes after the last type key, or first.
void set_flag(rr::ConfigSection& section, std::string_view value) {
  auto& order = section.key_order;
  const std::vector<std::string_view> keys(order.begin(), order.end());
  // The new names are worked out for all keys first: `keys` views the strings of `order`, which
  // the loop below overwrites. An empty string marks a key that is no flag.
  std::vector<std::string> written;
  for (const auto& key : keys) written.push_back(flag_key(lower_ascii(key)) ? flag_key_written(key, keys) : "");
  bool found = false;
  for (size_t i = 0; i < order.size(); ++i) {
    if (written[i].empty()) continue;
    section.values.erase(order[i]);
    order[i] = written[i];
    section.values.insert_or_assign(written[i], rr::ConfigValue{std::string(value)});
    found = true;
  }
  if (found) return;
  // `at` stays at the front unless a type key is met: {"type", "port"} becomes {"type", "enabled",
  // "port"}, while {"port"} becomes {"enabled", "port"}.
  auto at = order.begin();
  for (auto k = order.begin(); k != order.end(); ++k)
    if (type_key(lower_ascii(*k))) at = k + 1;
  order.insert(at, "enabled");
  section.values.insert_or_assign("enabled", rr::ConfigValue{std::string(value)});
}

}  // namespace

std::optional<std::string> config_text_to_edit(const std::filesystem::path& dir, bool missing_is_empty) {
  if (auto text = read_rns_config_text(dir)) return text;
  std::error_code ec;
  // Only a file known to be missing counts as empty. One that exists but cannot be read, or whose
  // presence cannot be told, gives nothing, so an edit does not start from an empty text in its
  // place.
  if (missing_is_empty && !std::filesystem::exists(dir / kRnsConfigFile, ec) && !ec) return std::string();
  return std::nullopt;
}

std::optional<StrippedText> strip_interface_sections(std::string_view text, std::span<const std::string> names) {
  auto layout = layout_of(text);
  if (!layout) return std::nullopt;
  std::set<std::string, std::less<>> wanted;
  for (const auto& name : names)
    if (auto read = read_name(name)) wanted.insert(std::move(*read));
  return strip_layout(*layout, wanted);
}

std::optional<std::string> insert_interface_section(std::string_view text, std::string_view section_text) {
  auto layout = layout_of(text);
  if (!layout) return std::nullopt;
  return insert_into_layout(*layout, section_text);
}

std::optional<std::string> interface_subsection_text(std::string_view text, std::string_view name) {
  auto layout = layout_of(text);
  const auto wanted = read_name(name);
  if (!layout || !wanted) return std::nullopt;
  const auto header = interface_header_line(*layout, *wanted);
  if (!header) return std::nullopt;
  std::string out;
  // The copy takes in nested subsections and any blank lines before the next header.
  for (size_t i = *header, end = subsection_end(*layout, *header); i < end; ++i) {
    append_config_line(out, layout->lines[i]);
  }
  return out;
}

bool add_interface_to_config(const std::filesystem::path& dir, std::string_view name, std::string_view section_text) {
  const auto text = config_text_to_edit(dir, true);
  return text && add_interface_to_config_text(dir, *text, name, section_text);
}

bool add_interface_to_config_text(const std::filesystem::path& dir, std::string_view text, std::string_view name,
                                  std::string_view section_text) {
  const auto read = read_name(name);
  if (!interface_name_valid(name) || !read) return false;
  // No names are listed for removal, but replace_in_text adds the section's own, so an interface
  // already called this is replaced.
  return replace_in_text(dir, text, {}, *read, section_text);
}

bool replace_interface_in_config_text(const std::filesystem::path& dir, std::string_view text,
                                      std::span<const std::string> replaced, std::string_view section_text) {
  std::set<std::string, std::less<>> names;
  for (const auto& name : replaced)
    if (auto read = read_name(name)) names.insert(std::move(*read));
  const auto section = section_reading(section_text);
  return section && replace_in_text(dir, text, std::move(names), section->first, section_text);
}

bool remove_interface_from_config(const std::filesystem::path& dir, std::string_view name) {
  const std::string names[] = {std::string(name)};
  return remove_interfaces_from_config(dir, names);
}

bool remove_interfaces_from_config(const std::filesystem::path& dir, std::span<const std::string> names) {
  // One invalid name refuses the whole call before the file is read. A valid name that is not in
  // the file is no failure: the text is still written.
  if (!std::all_of(names.begin(), names.end(), [](const std::string& n) { return interface_name_valid(n); }))
    return false;
  const auto text = config_text_to_edit(dir, false);
  if (!text) return false;
  auto layout = layout_of(*text);
  if (!layout) return false;
  std::set<std::string, std::less<>> wanted;
  for (const auto& name : names)
    if (auto read = read_name(name)) wanted.insert(std::move(*read));
  rr::ReticulumConfig meant = layout->reading.config;
  remove_interfaces(meant, wanted);
  return write_if_read_as(dir, strip_layout(*layout, wanted).text, meant);
}

bool update_interface_in_config(const std::filesystem::path& dir, std::string_view old_name, std::string_view new_name,
                                std::string_view section_text, std::span<const ManagedKeys> managed) {
  const auto text = config_text_to_edit(dir, false);
  return text && update_interface_in_config(dir, *text, old_name, new_name, section_text, managed);
}

bool update_interface_in_config(const std::filesystem::path& dir, std::string_view text, std::string_view old_name,
                                std::string_view new_name, std::string_view section_text,
                                std::span<const ManagedKeys> managed) {
  const auto old_read = read_name(old_name);
  const auto new_read = read_name(new_name);
  if (!interface_name_valid(old_name) || !interface_name_valid(new_name) || !old_read || !new_read) return false;
  const auto layout = layout_of(text);
  if (!layout) return false;
  const auto header = interface_header_line(*layout, *old_read);
  if (!header) return false;
  // The old key lines no group manages come along, a multi-line value with all its lines.
  std::string combined(section_text);
  // An entry decides for the continuation lines after it; a line of another role ends the run and
  // is left behind. `managed` has to cover the keys `section_text` writes, or an old line would
  // repeat one of them and the text would be refused.
  bool carrying = false;
  // Only the subsection's own lines are looked at; nested subsections go with the old text.
  for (size_t j = *header + 1, end = own_body_end(*layout, *header); j < end; ++j) {
    const auto& line = layout->reading.lines[j];
    if (line.role == Role::Entry)
      carrying = !managed_key(lower_ascii(line.name), managed);
    else if (line.role != Role::Continuation)
      carrying = false;
    if (!carrying) continue;
    append_config_line(combined, layout->lines[j]);
  }
  // The updated interface moves to the end of `interfaces`. The header in `section_text` must read
  // as `new_name`, and another interface already holding that name is removed along with the old
  // one.
  return replace_in_text(dir, text, {*old_read}, *new_read, combined);
}

bool update_tcp_connection_in_config(const std::filesystem::path& dir, std::string_view old_name,
                                     std::string_view new_name, std::string_view host, uint16_t port,
                                     const IfacOptions& ifac) {
  if (!interface_name_valid(old_name) || !interface_name_valid(new_name) || host.empty() || !value_text_valid(host) ||
      !ifac_options_valid(ifac))
    return false;
  // Old lines with a key of these groups give way to the generated ones; keys outside them survive
  // the update.
  const ManagedKeys groups[] = {kCommonKeys, kAccessCodeKeys, kTcpClientKeys};
  return update_interface_in_config(dir, old_name, new_name, tcp_client_lines(new_name, host, port, ifac), groups);
}

bool set_interface_enabled_in_config(const std::filesystem::path& dir, std::string_view name, bool enabled) {
  const auto wanted = read_name(name);
  if (!interface_name_valid(name) || !wanted) return false;
  const auto text = config_text_to_edit(dir, false);
  if (!text) return false;
  const auto layout = layout_of(*text);
  if (!layout) return false;
  const auto header = interface_header_line(*layout, *wanted);
  if (!header) return false;
  const std::string_view value = enabled ? "true" : "false";
  const size_t end = own_body_end(*layout, *header);
  // Every flag line is set: a hand-edited subsection may hold both keys, and the reader decides
  // by one of them.
  std::vector<size_t> flags;
  std::vector<std::string_view> keys;
  // Starts at the header, so without a type key a new flag line comes directly below it.
  size_t after = *header;
  for (size_t j = *header + 1; j < end; ++j) {
    const auto& line = layout->reading.lines[j];
    if (line.role != Role::Entry) continue;
    const std::string key = lower_ascii(line.name);
    keys.push_back(line.name);
    if (flag_key(key)) flags.push_back(j);
    if (!type_key(key)) continue;
    // Moves on past the continuation lines of the type value, which a new line must not split. The
    // last type key wins, as in set_flag.
    after = j;
    while (after + 1 < end && layout->reading.lines[after + 1].role == Role::Continuation) ++after;
  }
  const bool flagged = !flags.empty();
  std::vector<std::string> lines;
  lines.reserve(layout->lines.size() + 1);
  for (size_t i = 0; i < layout->lines.size(); ++i) {
    if (std::find(flags.begin(), flags.end(), i) != flags.end()) {
      const std::string key = flag_key_written(layout->reading.lines[i].name, keys);
      lines.push_back(config_kv_line(layout->lines[i], key, value));
      // A multi-line value goes with the line that opened it.
      while (i + 1 < end && layout->reading.lines[i + 1].role == Role::Continuation) ++i;
      continue;
    }
    lines.emplace_back(layout->lines[i]);
    // Without flag lines nothing is skipped above, so `i` does reach `after` and the line is added
    // once.
    if (!flagged && i == after) lines.push_back("    enabled = " + std::string(value));
  }
  rr::ReticulumConfig meant = layout->reading.config;
  // set_flag makes the same change on the parsed side; if the edited text reads differently,
  // nothing is written.
  set_flag(meant.sections.at(std::string(kInterfaces)).subsections.at(*wanted), value);
  return write_if_read_as(dir, join_config_lines(lines), meant);
}

}  // namespace corvanta::runtime
