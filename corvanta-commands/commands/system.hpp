#pragma once
// The system side the shell shares with the page: the version, whether setup is needed, how far
// the runtime start has come, the alert list, and whether the interface is in the foreground.
//
//   set_app_foreground(*state, false);   // the window went to the tray

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

inline constexpr std::string_view kSystemLogTarget = "corvanta_commands::system";
inline constexpr std::string_view kAppName = "Corvanta";
inline constexpr std::string_view kAppVersion = "1.0.25";

// Marks the interface as in the foreground or not. A return to the foreground wakes the LXMF
// tick and the state task at once and restarts every in-flight message's delivery wait; a
// repeated mark changes nothing and logs nothing.
void set_app_foreground(runtime::RuntimeState& state, bool foreground);

struct SetForegroundArgs {
  std::optional<bool> foreground;
  static constexpr auto kRecord =
      record<SetForegroundArgs>("SetForegroundArgs", field("foreground", &SetForegroundArgs::foreground));
};

// {"name", "version"}
nlohmann::json api_version();
// {"needs_setup"}: true when no identity is stored or the database cannot be read.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_setup_status(CommandContext context);
// {"hw_locked", "hw_locked_kind", "stage"}. A locked hash whose folder holds neither protection
// file is stale: it is cleared, and a "hw_locked" stage becomes "ready".
nlohmann::json api_startup_progress(runtime::RuntimeState& state);
// Removes the alert at `index` (0 first).
std::expected<void, AppError> dismiss_alert(runtime::RuntimeState& state, int64_t index);
// {"foreground"}; absent or null counts as true.
nlohmann::json api_set_foreground(runtime::RuntimeState& state, const SetForegroundArgs& args);

// api_version, api_setup_status, api_startup_progress, dismiss_alert, api_set_foreground, the
// clearing commands and the two resets.
std::vector<CommandWrapper> system_commands();

}  // namespace corvanta::commands
