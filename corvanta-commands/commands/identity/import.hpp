#pragma once
// Bringing an identity in from a key file, a key text or a backup document: a preview that
// names the identity and stores nothing, and the two imports, which differ only in how the
// material travels in the argument (standard base64 or hexadecimal).
//
//   co_await api_preview_identity_import_base64(context, {.key = b64, .passcode = "123456"});
//   // {"activatable": true, "format": "corvanta.identity.v2", "identity_hash", "kind", "lxmf_hash"}

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

struct ImportIdentityArgs {
  std::string key;
  std::optional<std::string> nickname;
  std::optional<std::string> passcode;  // the backup PIN; never protects the stored identity
  static constexpr auto kRecord = record<ImportIdentityArgs>(
      "ImportIdentityArgs", field("key", &ImportIdentityArgs::key), field("nickname", &ImportIdentityArgs::nickname),
      field("passcode", &ImportIdentityArgs::passcode));
};

asio::awaitable<std::expected<nlohmann::json, AppError>> api_preview_identity_import_base64(CommandContext context,
                                                                                            ImportIdentityArgs args);
asio::awaitable<std::expected<nlohmann::json, AppError>> api_import_identity_base64(CommandContext context,
                                                                                    ImportIdentityArgs args);
asio::awaitable<std::expected<nlohmann::json, AppError>> api_import_identity(CommandContext context,
                                                                             ImportIdentityArgs args);

// api_preview_identity_import_base64, api_import_identity_base64, api_import_identity.
std::vector<CommandWrapper> identity_import_commands();

}  // namespace corvanta::commands
