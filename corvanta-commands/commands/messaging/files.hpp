#pragma once
// The stored attachment files of the active identity, as the page sees them: the list, one
// file's bytes with its MIME type and display name, and the size limits of the sends.
//
//   dispatcher.invoke_handler("api_file_download", R"({"storedName": "1700000000001_report.pdf"})", ...);
//   // {"mime": "application/pdf", "filename": "report.pdf", "data_base64": "..."}

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

inline constexpr int64_t kMaxMessageBytes = 134'217'727;
inline constexpr int64_t kMaxAttachmentBytes = 134'217'727;
// Up to this size a message travels as one transfer; above it, as a resource over a link.
inline constexpr int64_t kEfficientResourceBytes = 1'048'575;
inline constexpr int64_t kDefaultPropagationLimitKb = 256;

// What the page shows for a stored name: the part after its first "_", or all of it.
std::string stored_file_display_name(std::string_view stored_name);
// The MIME type of `file_name`'s extension, "application/octet-stream" when there is none or it
// is not known.
std::string mime_type_of_file_name(std::string_view file_name);
// The regular file in `dir` that `stored_name` names once cleaned; nothing when the cleaning
// leaves nothing or no such file exists. Never a path outside `dir`.
std::optional<std::filesystem::path> find_stored_file(const std::filesystem::path& dir, std::string_view stored_name);
// The entries of `dir` (created owner-only when missing), newest first.
nlohmann::json list_stored_files(const std::filesystem::path& dir);

asio::awaitable<std::expected<nlohmann::json, AppError>> api_files(CommandContext context);
asio::awaitable<std::expected<nlohmann::json, AppError>> api_file_download(CommandContext context,
                                                                           std::string stored_name);
asio::awaitable<std::expected<nlohmann::json, AppError>> api_lxmf_limits(CommandContext context);

std::vector<CommandWrapper> file_commands();

}  // namespace corvanta::commands
