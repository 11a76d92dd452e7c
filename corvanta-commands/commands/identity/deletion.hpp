#pragma once
// Deleting a stored identity that is not the active one: with `cascade`, every row under its
// hash, its messages' stored files and its whole folder; without, only its identities row, key
// files and state folders (its messages and a hardware record stay). The running runtime is not
// touched.
//
//   co_await api_delete_identity(context, hash, true);   // null

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

// A failure after the rows are gone leaves the rest of the files; a second call removes them.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_delete_identity(CommandContext context,
                                                                             std::string hash_hex,
                                                                             std::optional<bool> cascade);

// api_delete_identity.
std::vector<CommandWrapper> identity_deletion_commands();

}  // namespace corvanta::commands
