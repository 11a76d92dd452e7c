#pragma once
// The desktop program's own commands (open a link in the browser, the photo-library refusal,
// the microphone answer) and the main web view's download handler, which asks the desktop
// portal where to save.
//
//   for (auto& wrapper : desktop_commands()) check(dispatcher.add(std::move(wrapper)));
//   install_download_handler();

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-commands/command_frame.hpp"

namespace corvanta::app {

inline constexpr std::string_view kInvalidUrl = "Invalid URL";
inline constexpr std::string_view kOnlyHttpLinks = "Only http and https links can be opened";
inline constexpr std::string_view kNoPhotoSaving = "Native photo saving is only implemented on iOS through this command";

// The trimmed text as an absolute http or https URL with its scheme and host in lower case,
// or the rejection text.
std::expected<std::string, std::string> external_url(std::string_view text);

// Starts "xdg-open" with the checked URL and does not wait for it (a child watch on the
// default main context reaps it). The error is the page's rejection text.
std::expected<void, std::string> open_external_url(std::string url);

// The name offered in the save dialog: WebKit's suggested name, else the last segment of the
// URL's hierarchical path ("download" for blob and data URLs), without a stored-name prefix
// (digits then "_").
std::string download_file_name(std::string_view suggested, std::string_view url);

// open_external_url, save_image_to_photos, request_microphone_permission.
std::vector<commands::CommandWrapper> desktop_commands();

// Connects the default web context's downloads to the save dialog of the desktop portal; once.
void install_download_handler();

}  // namespace corvanta::app
