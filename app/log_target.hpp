#pragma once
// The desktop program's own log target.

#include <string_view>

namespace corvanta::app {

inline constexpr std::string_view kLogTarget = "corvanta_lib";

}  // namespace corvanta::app
