#pragma once
// The log filter of SPDLOG_LEVEL: comma-separated directives, each a level or target=level.
//
//   auto filter = LogFilter::from_text(env_text("SPDLOG_LEVEL"));
//   filter.level_for("rns_transport::actor")   // the longest matching target, else the default
//
// Unset, or one directive that does not parse, gives "info" for everything. Set but empty gives
// no directives, which lets nothing through.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace corvanta::app {

struct LogFilter {
  std::optional<base::log::Level> default_level;  // a bare level directive
  std::map<std::string, base::log::Level, std::less<>> targets;

  static LogFilter info();
  static LogFilter from_text(std::optional<std::string_view> text);
  // A target directive names the target itself or a module path above it ("rns_transport"
  // for "rns_transport::actor"); without one the default applies, off when there is none.
  base::log::Level level_for(std::string_view target) const;
};

}  // namespace corvanta::app
