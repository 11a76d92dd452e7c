#pragma once
// The stored identities with how each is protected, and the active one in short. Read-only:
// neither fails on its own account.
//
//   auto list = co_await api_list_identities(context);   // [{..., "is_hardware", "has_mnemonic", ...}]

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

// The security key's serial in an `identity.hwid` text, by a line scan: the first trimmed line
// "serial", then any mix of "=" and spaces, then an unsigned decimal (a leading "+" allowed).
std::optional<uint64_t> scan_hw_serial(std::string_view hwid_text);

// Adds "is_hardware", "passcode_protected", "has_mnemonic" and, when a serial is found,
// "hw_serial" to `record` from the files of the identity's folder below `app_dir`. A record
// that is not an object is left as it is; one without a text "hash" gets three false flags.
// Blocking: reads files.
void add_protection_flags(nlohmann::json& record, const std::filesystem::path& app_dir);

// Every stored identity, oldest first, each with its protection flags.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_list_identities(CommandContext context);
// {"display_name", "exists", "hash", "is_hardware", "lxmf_destination", "nickname", "status"} of
// the active identity; "exists" false when none is active.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_identity(CommandContext context);

// api_list_identities, api_identity.
std::vector<CommandWrapper> identity_listing_commands();

}  // namespace corvanta::commands
