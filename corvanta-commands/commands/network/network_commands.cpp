/*
 * Joins the command lists of the network group into one, path commands first.
 */
#include "corvanta-commands/commands/network/network_commands.hpp"

#include <utility>

#include "corvanta-commands/commands/network/network_log.hpp"
#include "corvanta-commands/commands/network/network_views.hpp"
#include "corvanta-commands/commands/network/paths.hpp"
#include "corvanta-commands/commands/network/views.hpp"

namespace corvanta::commands {

std::vector<CommandWrapper> network_commands() {
  std::vector<CommandWrapper> out = network_path_commands();
  // The returned list lives until its loop ends, so its wrappers can be moved out rather than
  // copied.
  for (auto& wrapper : network_view_commands()) out.push_back(std::move(wrapper));
  for (auto& wrapper : network_log_commands()) out.push_back(std::move(wrapper));
  for (auto& wrapper : network_view_screens_commands()) out.push_back(std::move(wrapper));
  return out;
}

}  // namespace corvanta::commands
