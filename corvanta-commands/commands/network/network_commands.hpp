#pragma once
// The commands of the network group, for the dispatcher.

#include <vector>

#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

// Path requests and the announce, the path and blackhole views, the network log and the
// network screens' views.
std::vector<CommandWrapper> network_commands();

}  // namespace corvanta::commands
