#pragma once
// The application-wide preferences outside any interface section: how often the node
// announces, when a hardware-backed identity locks itself, the order of the peers list, and one
// read of them all with the developer-mode and window-decoration preferences.
//
//   auto order = load_peers_sort(*state->db);   // blocking: inside a database job
//
// Out-of-range numbers are pulled into range, never refused; a failed write changes nothing
// in the runtime and emits nothing.

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::db {
class DbPool;
}

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

inline constexpr std::string_view kSettingsLogTarget = "corvanta_commands::settings";
inline constexpr std::string_view kPeersSortRefusedText = "peers sort must be name | hops | last_seen";
inline constexpr std::string_view kDefaultPeersSort = "last_seen";

// 0 stays 0 (no periodic announce); any other value is pulled into 900..172800.
uint64_t normalize_auto_announce_interval(uint64_t seconds);
// 0 stays 0 (auto-lock off); any other value is pulled into 60..86400.
uint64_t normalize_hardware_lock_timeout(uint64_t seconds);
// The order named by `text` trimmed of Unicode white space: "name", "hops" or "last_seen",
// case included; nothing for any other text.
std::optional<std::string_view> peers_sort_name(std::string_view text);
// The stored peers order; "last_seen" when the row is absent, unreadable or names no order.
// Blocking: run it inside a database job.
std::string load_peers_sort(db::DbPool& pool);

// Writes `rows` in order in one database job, stopping at the first failed write. The job
// ending abnormally gives "internal_error" "<command> db task panicked"; a failed write gives
// "database_unavailable" "<failure_text>: <the database's error>".
asio::awaitable<std::expected<void, AppError>> save_settings(std::shared_ptr<runtime::RuntimeState> state,
                                                             std::string command, std::string failure_text,
                                                             std::vector<std::pair<std::string, std::string>> rows);

// {"interval"}; the interval reaches the announce task at once.
asio::awaitable<std::expected<nlohmann::json, AppError>> set_auto_announce(CommandContext context, uint64_t interval);
// {"hardware_session_timeout"}; applies from the next runtime start.
asio::awaitable<std::expected<nlohmann::json, AppError>> set_hardware_lock_timeout(CommandContext context,
                                                                                    uint64_t seconds);
// {"sort"}
asio::awaitable<std::expected<nlohmann::json, AppError>> set_peers_sort(CommandContext context, std::string sort);
// {"announce_corvanta_usage", "auto_announce_interval", "developer_mode", "hardware_session_timeout",
//  "peers_sort", "window_decorations"}; never fails.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_app_settings(CommandContext context);

// set_auto_announce, set_hardware_lock_timeout, set_peers_sort, api_app_settings.
std::vector<CommandWrapper> app_settings_commands();
// The commands above and the notification and announce-usage commands.
std::vector<CommandWrapper> settings_commands();

}  // namespace corvanta::commands
