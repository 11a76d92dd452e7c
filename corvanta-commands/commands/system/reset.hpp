#pragma once
// The two resets. The factory reset returns the process to its first run: the node stopped,
// every table emptied, every stored identity, ratchet, received file and the private routing
// configuration deleted. The identity reset deletes the active identity with its messages,
// files and contacts and leaves the other identities able to start.
//
//   factory_reset_remove_files(app_dir, private_config_dir);   // blocking
//
// Both stop the running node and wait for its last save before they delete anything, run
// under the identity lifecycle lock (no restart or switch runs inside them) and answer once
// every step has run; a failed step is logged, never answered.

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::db {
class DbPool;
}

namespace corvanta::commands {

inline constexpr std::string_view kResetLogTarget = "corvanta_commands::system::reset";

// Empties the messenger's thirteen tables on one connection, rebuilds the search index and
// compacts the file; a failed statement is skipped. Blocking.
void factory_reset_wipe_database(db::DbPool& pool);

// Removes the folders `identities`, `ratchets` and `files` of the private directory, the
// private Reticulum configuration when given, and the key files directly inside the private
// directory ("<name>.key", "identity"). A missing entry is skipped silently. Blocking.
void factory_reset_remove_files(const std::filesystem::path& app_dir,
                                const std::optional<std::filesystem::path>& private_config_dir);

// {"message": "Factory reset complete. Returning to setup..."}
asio::awaitable<std::expected<nlohmann::json, AppError>> api_factory_reset(CommandContext context);
// {"message": "Identity deleted. Returning to setup..."}
asio::awaitable<std::expected<nlohmann::json, AppError>> api_identity_reset(CommandContext context);

// api_factory_reset, api_identity_reset.
std::vector<CommandWrapper> reset_commands();

}  // namespace corvanta::commands
