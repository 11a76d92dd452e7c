#pragma once
// Every command of the Bluetooth group.

#include <vector>

#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

std::vector<CommandWrapper> ble_commands();

}  // namespace corvanta::commands
