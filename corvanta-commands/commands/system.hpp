#pragma once
// The system side the shell shares with the page: whether the interface is in the foreground.
//
//   set_app_foreground(*state, false);   // the window went to the tray

#include <string_view>

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

inline constexpr std::string_view kSystemLogTarget = "corvanta_commands::system";

// Marks the interface as in the foreground or not. A return to the foreground wakes the LXMF
// tick and the state task at once and restarts every in-flight message's delivery wait; a
// repeated mark changes nothing and logs nothing.
void set_app_foreground(runtime::RuntimeState& state, bool foreground);

}  // namespace corvanta::commands
