#pragma once
// The identity hash argument of the identity commands, and the folder it names.
//
//   auto hash = identity_hash_argument(args.hash);   // checked, lower case
//   if (!hash) co_return std::unexpected(app_error_bad_request("Invalid hash"));
//   auto dir = stored_identity_folder(state->app_dir, *hash);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::commands {

// 16 to 128 hexadecimal digits of either case, folded to lower case: stored rows and folders
// name identities in lower case, so an upper-case form must reach the same identity. Nothing
// for any other text (which also keeps separators and dots out of folder paths).
std::optional<std::string> identity_hash_argument(std::string_view text);

// True when something stands at `path` (a link counts as itself); an entry that cannot be
// examined counts as absent.
bool identity_entry_exists(const std::filesystem::path& path);

// app_dir/"identities"/hash; creates nothing.
std::filesystem::path stored_identity_folder(const std::filesystem::path& app_dir, std::string_view hash);

}  // namespace corvanta::commands
