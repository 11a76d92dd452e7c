/*
 * Parses comma-separated directives into an optional default level and a map of levels by target,
 * then looks up the level for one target. Parsing is all or nothing: a directive that fails
 * abandons the partly built filter and returns the info one. Lookup scans the whole map and keeps
 * the longest name that matches.
 */
#include "app/logging/filter.hpp"

#include "base/text/utf8.hpp"

namespace corvanta::app {

namespace {

using base::log::Level;

std::optional<Level> parse_level(std::string_view text) {
  std::string name(text);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "trace") return Level::trace;
  if (name == "debug") return Level::debug;
  if (name == "info") return Level::info;
  if (name == "warn" || name == "warning") return Level::warn;
  if (name == "error" || name == "err") return Level::error;
  if (name == "off") return Level::off;
  return std::nullopt;
}

}  // namespace

LogFilter LogFilter::info() { return LogFilter{.default_level = Level::info, .targets = {}}; }

LogFilter LogFilter::from_text(std::optional<std::string_view> text) {
  if (!text) return info();
  LogFilter filter;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view directive = base::trim_white_space(rest.substr(0, comma));
    // A trailing comma leaves an empty rest, which ends the loop; empty pieces between commas are
    // skipped, so "warn,,a=info" parses.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (directive.empty()) continue;
    const size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      auto level = parse_level(directive);
      if (!level) return info();
      // A later bare level replaces an earlier one: "warn,debug" leaves debug.
      filter.default_level = *level;
      continue;
    }
    const std::string_view target = base::trim_white_space(directive.substr(0, equals));
    // The split is at the first equals sign, so "a=b=info" tries the level "b=info" and fails.
    auto level = parse_level(base::trim_white_space(directive.substr(equals + 1)));
    if (target.empty() || !level) return info();
    filter.targets.insert_or_assign(std::string(target), *level);
  }
  return filter;
}

Level LogFilter::level_for(std::string_view target) const {
  std::optional<Level> found;
  size_t longest = 0;
  for (const auto& [name, level] : targets) {
    const bool matches = target == name || (target.starts_with(name) && target.substr(name.size()).starts_with("::"));
    // Two matching names of equal length are the same string, so map order cannot decide the
    // result.
    if (matches && name.size() >= longest) {
      longest = name.size();
      found = level;
    }
  }
  if (found) return *found;
  return default_level.value_or(Level::off);
}

}  // namespace corvanta::app
