/*
 * Builds the table that ties command names to their coroutine handlers and to the JSON arguments
 * they take. Argument keys are listed in the order of the handler's parameters after the context,
 * and the names may differ: "currentPin" fills current_pin.
 */
#include "corvanta-commands/commands/hardware/hardware_commands.hpp"

#include <optional>
#include <string>

#include "corvanta-commands/commands/hardware/detect.hpp"
#include "corvanta-commands/commands/hardware/maintenance.hpp"
#include "corvanta-commands/commands/hardware/provision.hpp"
#include "corvanta-commands/commands/hardware/restore.hpp"
#include "corvanta-commands/commands/hardware/unlock.hpp"

namespace corvanta::commands {

// Builds a new vector on each call and keeps nothing between calls.
std::vector<CommandWrapper> hardware_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("hw_detect", hw_detect));
  // "currentPin" is optional for provisioning and restore, where the handler gets an empty
  // optional; hw_change_pin takes it as a plain string.
  out.push_back(task_command("hw_provision_hardware_only", hw_provision_hardware_only, param<std::string>("pin"),
                             param<std::optional<std::string>>("currentPin"), param<std::string>("nickname"),
                             param<bool>("force")));
  out.push_back(task_command("hw_provision_recoverable", hw_provision_recoverable, param<std::string>("pin"),
                             param<std::optional<std::string>>("currentPin"), param<std::string>("nickname"),
                             param<bool>("force")));
  out.push_back(task_command("hw_restore", hw_restore, param<std::string>("phrase"), param<std::string>("pin"),
                             param<std::optional<std::string>>("currentPin"), param<std::string>("nickname"),
                             param<bool>("force")));
  out.push_back(task_command("hw_import_existing", hw_import_existing, param<std::string>("nickname")));
  out.push_back(task_command("hw_unlock", hw_unlock, param<std::string>("pin")));
  out.push_back(task_command("hw_stage_unlock", hw_stage_unlock, param<std::string>("pin")));
  out.push_back(task_command("hw_activate_and_unlock", hw_activate_and_unlock, param<std::string>("hash"),
                             param<std::string>("pin")));
  // Three strings in a row: listing the two PINs in the wrong order would still compile, yet would
  // offer the new PIN to the key as the current one.
  out.push_back(task_command("hw_change_pin", hw_change_pin, param<std::string>("hash"),
                             param<std::string>("currentPin"), param<std::string>("newPin")));
  out.push_back(task_command("hw_reset_piv", hw_reset_piv));
  out.push_back(task_command("hw_remove", hw_remove, param<std::string>("hash")));
  return out;
}

}  // namespace corvanta::commands
