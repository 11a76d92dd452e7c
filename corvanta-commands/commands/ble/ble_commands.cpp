/*
 * Joins the peer, rnode and status command lists into one, in that order, moving each wrapper out
 * of its temporary list so that none is copied.
 */
#include "corvanta-commands/commands/ble/ble_commands.hpp"

#include <utility>

#include "corvanta-commands/commands/ble/peer_commands.hpp"
#include "corvanta-commands/commands/ble/rnode.hpp"
#include "corvanta-commands/commands/ble/status.hpp"

namespace corvanta::commands {

std::vector<CommandWrapper> ble_commands() {
  std::vector<CommandWrapper> out = ble_peer_commands();
  for (auto& wrapper : ble_rnode_commands()) out.push_back(std::move(wrapper));
  for (auto& wrapper : ble_status_commands()) out.push_back(std::move(wrapper));
  return out;
}

}  // namespace corvanta::commands
