#pragma once
// Blocking a peer for the active identity, on request also for the whole node (a blackhole of
// the peer's identity in the transport, queued until the identity is known), lifting it again,
// and the list of blocked peers with their network state.
//
//   for (auto& wrapper : blocking_commands()) check(dispatcher.add(std::move(wrapper)));
//
// Hashes are folded to lower case (user_hash_text): the inbound path and the announce handler
// compare the stored text with the lower-case hashes the node produces, so a block typed in
// capitals would otherwise be reported done and never act.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

struct BlockContactArgs {
  std::string hash;
  bool escalate_to_blackhole = false;
  static constexpr auto kRecord =
      record<BlockContactArgs>("BlockContactArgs", field("hash", &BlockContactArgs::hash),
                               defaulted_field("escalate_to_blackhole", &BlockContactArgs::escalate_to_blackhole));
};

struct UnblockContactArgs {
  std::string hash;
  bool also_remove_blackhole = false;
  static constexpr auto kRecord =
      record<UnblockContactArgs>("UnblockContactArgs", field("hash", &UnblockContactArgs::hash),
                                 defaulted_field("also_remove_blackhole", &UnblockContactArgs::also_remove_blackhole));
};

// {"hash", "display_name", "blackholed", "blackhole_pending"}; events "contacts_update",
// "contact_blocked", "peer_removed" (and "blackhole_update" after a blackhole was set).
asio::awaitable<std::expected<nlohmann::json, AppError>> block_contact(CommandContext context, BlockContactArgs args);

// {"hash", "unblackholed", "pending_cleared"}; events "contacts_update", "contact_unblocked",
// the peer update (and "blackhole_update" when a blackhole or a queued one went).
asio::awaitable<std::expected<nlohmann::json, AppError>> unblock_contact(CommandContext context,
                                                                         UnblockContactArgs args);

// The identity's blocked peers, newest first, each with "is_network_blocked" and
// "is_blackhole_pending"; never an error.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_blocked_contacts(CommandContext context);

// The wrappers of the three commands above and of the three blackhole commands.
std::vector<CommandWrapper> blocking_commands();

}  // namespace corvanta::commands
