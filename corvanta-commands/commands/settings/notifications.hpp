#pragma once
// Three yes-or-no preferences: desktop notifications, the capability block of the node's
// delivery announces (a privacy setting to the user), and developer mode. The first two are
// also switches of the running state, set after their row is written, so they apply at once.
//
//   co_await set_announce_corvanta_usage(context, false);   // the next announce has no block

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

// {"enabled"}; stores both notification keys, the native one first.
asio::awaitable<std::expected<nlohmann::json, AppError>> set_desktop_notifications(CommandContext context,
                                                                                    bool enabled);
// {"enabled", "ios_stubbed": false} from the running switch.
nlohmann::json api_notification_settings(const runtime::RuntimeState& state);
// {"enabled"}; the running manager follows at once, nothing is announced now.
asio::awaitable<std::expected<nlohmann::json, AppError>> set_announce_corvanta_usage(CommandContext context,
                                                                                      bool enabled);
// {"developer_mode"}; stored as "true" or "false" only.
asio::awaitable<std::expected<nlohmann::json, AppError>> set_developer_mode(CommandContext context, bool enabled);

// set_desktop_notifications, api_notification_settings, set_announce_corvanta_usage,
// set_developer_mode.
std::vector<CommandWrapper> notification_settings_commands();

}  // namespace corvanta::commands
