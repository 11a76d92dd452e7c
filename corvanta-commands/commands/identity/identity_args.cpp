/*
 * Turns hash text into a folder path in two steps: stored_identity_folder joins whatever it is
 * given, so text from outside has to pass identity_hash_argument first.
 */
#include "corvanta-commands/commands/identity/identity_args.hpp"

#include <system_error>

#include "corvanta-runtime/command_args.hpp"

namespace corvanta::commands {

std::optional<std::string> identity_hash_argument(std::string_view text) {
  if (!runtime::is_hex_len_between(text, 16, 128)) return std::nullopt;
  std::string hash(text);
  // Digits need no folding: "AB12" becomes "ab12".
  for (char& c : hash)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return hash;
}

bool identity_entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

std::filesystem::path stored_identity_folder(const std::filesystem::path& app_dir, std::string_view hash) {
  return app_dir / "identities" / std::string(hash);
}

}  // namespace corvanta::commands
