#pragma once
// Stopping the messenger runtime, or stopping and starting it again, inside the running
// process: the window and the tray stay. Both commands answer at once and leave the work to a
// detached task, which the page follows through "system_status" and the start-up progress.
//
//   co_await restart_runtime(state);   // stop, pause, fresh run signal, "checking", start, restore
//
// Every sequence runs under the identity lifecycle lock, as switching, unlocking and the
// auto-lock do: two at once run one after the other and leave one node.

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

inline constexpr std::string_view kLifecycleLogTarget = "corvanta_commands::system::lifecycle";
// Between the end of the stop and the next start.
inline constexpr auto kRestartPause = std::chrono::milliseconds(300);

// What a restart starts; runtime::start_runtime unless a test puts its own.
using StartRoutine =
    std::function<asio::awaitable<void>(std::filesystem::path data_dir, std::shared_ptr<runtime::RuntimeState> state)>;

// The shutdown of the runtime, to its end.
asio::awaitable<void> shutdown_sequence(std::shared_ptr<runtime::RuntimeState> state);
// The shutdown, the pause, a fresh run signal, status "checking", the runtime start for the
// data directory's active identity and the Bluetooth mesh restore. The start's outcome is not
// examined: degraded or locked counts as done.
asio::awaitable<void> restart_runtime(std::shared_ptr<runtime::RuntimeState> state, StartRoutine start = {});

// {"message": "Shutting down..."}
asio::awaitable<std::expected<nlohmann::json, AppError>> api_system_shutdown(CommandContext context);
// {"message": "Restarting..."}
asio::awaitable<std::expected<nlohmann::json, AppError>> api_system_restart(CommandContext context);

// api_system_shutdown, api_system_restart.
std::vector<CommandWrapper> lifecycle_commands();

}  // namespace corvanta::commands
