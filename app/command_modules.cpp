#include "app/command_modules.hpp"

#include <utility>
#include <vector>

#include "corvanta-commands/commands/contacts/blocking.hpp"
#include "corvanta-commands/commands/contacts/contacts.hpp"
#include "corvanta-commands/commands/peers/peers.hpp"

namespace corvanta::app {

std::expected<void, std::string> add_command_modules(Dispatcher& dispatcher) {
  std::vector<commands::CommandWrapper> wrappers = commands::contact_commands();
  for (auto& wrapper : commands::blocking_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : commands::peer_commands()) wrappers.push_back(std::move(wrapper));
  for (auto& wrapper : wrappers) {
    if (auto added = dispatcher.add(std::move(wrapper)); !added) return added;
  }
  return {};
}

}  // namespace corvanta::app
