#pragma once
// The log target every messaging command writes under.

#include <string_view>

namespace corvanta::commands {

inline constexpr std::string_view kMessagingLogTarget = "corvanta_commands::messaging";

}  // namespace corvanta::commands
