/*
 * Registers the program's commands with a dispatcher, in two independent groups. One function
 * takes the command lists of the feature modules and needs only the dispatcher; the other takes
 * the desktop commands and also needs the shell, because one of them acts on the main window. Both
 * first collect their wrappers in a vector and then move them into the dispatcher one at a time.
 * Both stop at the first wrapper the dispatcher refuses and return that error.
 */
#include "app/command_modules.hpp"

#include <utility>
#include <vector>

#include "app/decorations.hpp"
#include "app/desktop_commands.hpp"
#include "corvanta-commands/commands/ble/ble_commands.hpp"
#include "corvanta-commands/commands/contacts/blocking.hpp"
#include "corvanta-commands/commands/contacts/contacts.hpp"
#include "corvanta-commands/commands/games/game_commands.hpp"
#include "corvanta-commands/commands/hardware/hardware_commands.hpp"
#include "corvanta-commands/commands/identity/activation.hpp"
#include "corvanta-commands/commands/identity/creation.hpp"
#include "corvanta-commands/commands/identity/deletion.hpp"
#include "corvanta-commands/commands/identity/export.hpp"
#include "corvanta-commands/commands/identity/import.hpp"
#include "corvanta-commands/commands/identity/listing.hpp"
#include "corvanta-commands/commands/identity/names.hpp"
#include "corvanta-commands/commands/identity/passcode.hpp"
#include "corvanta-commands/commands/identity/unlock.hpp"
#include "corvanta-commands/commands/interfaces/tcp_connections.hpp"
#include "corvanta-commands/commands/messaging/attachments.hpp"
#include "corvanta-commands/commands/messaging/conversations.hpp"
#include "corvanta-commands/commands/messaging/reaction.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-commands/commands/network/network_commands.hpp"
#include "corvanta-commands/commands/peers/peers.hpp"
#include "corvanta-commands/commands/propagation/mode.hpp"
#include "corvanta-commands/commands/settings/app_settings.hpp"
#include "corvanta-commands/commands/setup.hpp"
#include "corvanta-commands/commands/system.hpp"
#include "corvanta-commands/commands/system/lifecycle.hpp"
#include "corvanta-commands/commands/system/statistics.hpp"
#include "corvanta-commands/commands/voice/voice.hpp"

namespace corvanta::app {

// A new module needs its header above and a line of its own here; without that line its commands
// never reach the dispatcher. On an error the commands added earlier are not taken out again, so a
// caller that gets one is left with a partly filled dispatcher.
std::expected<void, std::string> add_command_modules(Dispatcher& dispatcher) {
  // The contact commands start the vector, and each following line appends one more list. The
  // order decides the order of registration, and so which error is returned if more than one
  // wrapper would be refused.
  std::vector<commands::CommandWrapper> wrappers = commands::contact_commands();
  // The list returned by the call lives until its loop ends, so its wrappers can be moved out
  // instead of copied. The same holds for every line below.
  for (auto& wrapper : commands::blocking_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::peer_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::send_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::attachment_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::conversation_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::reaction_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::system_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::setup_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::identity_listing_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::identity_creation_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::identity_activation_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::identity_unlock_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::identity_name_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::identity_deletion_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::identity_passcode_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::identity_import_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::identity_export_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::propagation_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::interface_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::settings_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::statistics_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::lifecycle_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::network_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::hardware_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::voice_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::game_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::ble_commands()) wrappers.push_back(std::move(wrapper));
  // Registration starts only after all the lists have been built, so nothing has been added yet
  // while a module is still producing its commands.
  for (auto& wrapper : wrappers) {
    // The wrapper is moved away, so its slot in the vector must not be used after this call.
    // Returning at once means that the wrappers behind a refused one are not tried.
    if (auto added = dispatcher.add(std::move(wrapper)); !added) return added;
  }
  // An empty initialiser is the success value of std::expected<void, std::string>.
  return {};
}

std::expected<void, std::string> add_desktop_commands(Dispatcher& dispatcher, Shell& shell) {
  std::vector<commands::CommandWrapper> wrappers = desktop_commands();
  // This command is built separately because it needs a handler tied to the shell's main window,
  // while desktop_commands takes no arguments. It is appended before the loop so that it passes
  // through the same error check as the others.
  wrappers.push_back(set_window_decorations_command(decorations_on_main_window(shell)));
  for (auto& wrapper : wrappers) {
    if (auto added = dispatcher.add(std::move(wrapper)); !added) return added;
  }
  return {};
}

}  // namespace corvanta::app
