#pragma once

#include <string_view>

namespace corvanta::commands {

inline constexpr std::string_view kIdentityLogTarget = "corvanta_commands::identity";

}  // namespace corvanta::commands
