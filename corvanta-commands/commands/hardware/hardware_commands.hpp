#pragma once
// The security-key commands, as the dispatcher takes them: hw_detect, hw_provision_hardware_only,
// hw_provision_recoverable, hw_restore, hw_import_existing, hw_unlock, hw_stage_unlock,
// hw_activate_and_unlock, hw_change_pin, hw_reset_piv and hw_remove. Every card job runs on the
// blocking pool with a session of its own, released with a card reset.

#include <vector>

#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

std::vector<CommandWrapper> hardware_commands();

}  // namespace corvanta::commands
