#pragma once
// Handing a stored identity's private key to the interface, to be saved as a file: a
// PIN-protected backup document, the raw key file, the key as base32 text, and the two plain
// forms of the command interface. None changes a file, a row or the runtime.
//
//   co_await api_export_identity_backup_base64(context, hash, "123456");
//   // {"backup_base64", "file_name": "<16 digits>-corvanta-identity.cvi", "format", ...}

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/identity/backup.hpp"

namespace rns::identity {
class Identity;
}

namespace corvanta::commands {

// The identity hash and the "lxmf.delivery" destination hash, lower-case hexadecimal.
IdentityHashes identity_hashes(const rns::identity::Identity& identity);
// As identity_hashes for the identity of `key`; "bad_request" "Invalid key" when it makes none.
std::expected<IdentityHashes, AppError> identity_hashes_from_key(base::ByteSpan key);

asio::awaitable<std::expected<nlohmann::json, AppError>> api_export_identity_backup_base64(CommandContext context,
                                                                                           std::string hash_hex,
                                                                                           std::string passcode);
asio::awaitable<std::expected<nlohmann::json, AppError>> api_export_identity_reticulum_base64(CommandContext context,
                                                                                              std::string hash_hex);
asio::awaitable<std::expected<nlohmann::json, AppError>> api_export_identity_reticulum_base32(CommandContext context,
                                                                                              std::string hash_hex);
asio::awaitable<std::expected<nlohmann::json, AppError>> api_export_identity_base64(CommandContext context,
                                                                                    std::string hash_hex);
asio::awaitable<std::expected<nlohmann::json, AppError>> api_export_identity(CommandContext context,
                                                                             std::string hash_hex);

// The five exports above.
std::vector<CommandWrapper> identity_export_commands();

}  // namespace corvanta::commands
