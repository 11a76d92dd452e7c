/*
 * Shared target names for log calls; the narrower ones extend the runtime's own name with a part
 * after `::`.
 */
#pragma once
// Log targets of the messenger runtime.

#include <string_view>

namespace corvanta::runtime {

inline constexpr std::string_view kRuntimeLogTarget = "corvanta_runtime";
inline constexpr std::string_view kMessagingLogTarget = "corvanta_runtime::messaging";
inline constexpr std::string_view kLxmfLogTarget = "corvanta_runtime::lxmf";
inline constexpr std::string_view kAnnounceHandlersLogTarget = "corvanta_runtime::announce_handlers";

}  // namespace corvanta::runtime
