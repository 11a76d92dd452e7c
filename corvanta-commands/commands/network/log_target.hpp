#pragma once
// The log target every network command writes under.

#include <string_view>

namespace corvanta::commands {

inline constexpr std::string_view kNetworkLogTarget = "corvanta_commands::network";

}  // namespace corvanta::commands
