#pragma once
// The command modules the desktop program serves: every module's wrappers, added to the
// dispatcher at start-up.

#include <expected>
#include <string>

#include "app/command_table.hpp"

namespace corvanta::app {

// Adds the wrappers of every built command module; the first refusal ends it.
std::expected<void, std::string> add_command_modules(Dispatcher& dispatcher);

struct Shell;

// The desktop program's own four commands, which act on the shell's main window.
std::expected<void, std::string> add_desktop_commands(Dispatcher& dispatcher, Shell& shell);

}  // namespace corvanta::app
