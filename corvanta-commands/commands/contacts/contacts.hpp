#pragma once
// The address book of the active identity: listing, adding (or renaming) and removing
// contacts, which of them the node has a path to, and the peer update that follows a change;
// what a hash a person enters names (address.hpp).
//
//   for (auto& wrapper : contact_commands()) check(dispatcher.add(std::move(wrapper)));
//
// Hashes the user types are folded to lower case (user_hash_text), so that they compare equal
// to the paths and peers the node records.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/contacts/card.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

inline constexpr std::string_view kContactsLogTarget = "corvanta_commands::contacts";

struct AddContactArgs {
  std::string hash;
  std::optional<std::string> display_name;
  static constexpr auto kRecord = record<AddContactArgs>("AddContactArgs", field("hash", &AddContactArgs::hash),
                                                         field("display_name", &AddContactArgs::display_name));
};

// Emits "peers_updated" with the destination's peer entry, or "peer_removed" when the active
// identity sees no such peer.
asio::awaitable<void> emit_peer_update(std::shared_ptr<runtime::RuntimeState> state, std::string hash);

asio::awaitable<std::expected<nlohmann::json, AppError>> api_contacts(CommandContext context);
asio::awaitable<std::expected<nlohmann::json, AppError>> add_contact(CommandContext context, AddContactArgs args);
asio::awaitable<std::expected<void, AppError>> remove_contact(CommandContext context, std::string hash);
asio::awaitable<std::expected<nlohmann::json, AppError>> check_contact_status(CommandContext context);

// The wrappers of the four contact commands, the address resolution and the three card commands.
std::vector<CommandWrapper> contact_commands(ContactCardOptions card_options = {});

}  // namespace corvanta::commands
