/*
 * Stores yes-or-no preferences and, for two of them, flips the matching switch of the running
 * state. The setters share one path: save_settings writes the rows in a database job, an error
 * returns at once, and only after a good write do switches and events follow. That order keeps the
 * runtime from running on a value the database refused. The notification and usage switches are
 * atomics, while the manager's copy of the usage flag is guarded by the lxmf mutex.
 */
#include "corvanta-commands/commands/settings/notifications.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "corvanta-commands/commands/settings/app_settings.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

using Result = std::expected<nlohmann::json, AppError>;

// Not for developer mode: that row is read as on only when it is exactly "true", so "1" would read
// as off.
const char* flag_text(bool enabled) { return enabled ? "1" : "0"; }

}  // namespace

asio::awaitable<Result> set_desktop_notifications(CommandContext context, bool enabled) {
  auto state = context.state;
  // The rows are written in this order and writing stops at the first failure, so a failure on the
  // second key leaves the native row already changed.
  auto saving = save_settings(state, "set_desktop_notifications", "Failed to save notification setting",
                              {{"native_notifications_enabled", flag_text(enabled)},
                               {"desktop_notifications_enabled", flag_text(enabled)}});
  // An asio awaitable can be awaited once and only moved, hence std::move.
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  state->notifications_enabled.store(enabled);
  state->emitter->emit("desktop_notifications_updated", nlohmann::json{{"enabled", enabled}});
  BASE_LOG(info, kSettingsLogTarget, std::string("Desktop notifications ") + (enabled ? "enabled" : "disabled"));
  co_return nlohmann::json{{"enabled", enabled}};
}

// Answers from the running switch without touching the database, so it needs no job and can be a
// plain function.
nlohmann::json api_notification_settings(const runtime::RuntimeState& state) {
  return {{"enabled", state.notifications_enabled.load()}, {"ios_stubbed", false}};
}

asio::awaitable<Result> set_announce_corvanta_usage(CommandContext context, bool enabled) {
  auto state = context.state;
  auto saving = save_settings(state, "set_announce_corvanta_usage", "Failed to save privacy setting",
                              {{"announce_corvanta_usage", flag_text(enabled)}});
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  state->announce_corvanta_usage.store(enabled);
  {
    // The block ends the lock before the next co_await. A std::mutex held across a suspension
    // would block others meanwhile and might be released on a different thread. Without a manager
    // there is no flag to set.
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value) state->lxmf.value->announce_capabilities = enabled;
  }
  // The peers order is kept only in its row, and reading it blocks, so it goes to a database job.
  auto read = [pool = state->db] { return load_peers_sort(*pool); };
  auto pending = db::run_db_task(state->blocking, std::move(read));
  auto order = co_await std::move(pending);
  // The preference is already saved by now, so a failed read of the order does not fail the
  // command; the event then carries "last_seen".
  state->emitter->emit("app_settings_updated",
                       nlohmann::json{{"auto_announce_interval", state->auto_announce_interval.borrow()},
                                      {"announce_corvanta_usage", enabled},
                                      {"peers_sort", order ? std::move(*order) : std::string(kDefaultPeersSort)}});
  co_return nlohmann::json{{"enabled", enabled}};
}

// Only the row changes: there is no running switch to set and no event.
asio::awaitable<Result> set_developer_mode(CommandContext context, bool enabled) {
  auto saving = save_settings(context.state, "set_developer_mode", "Failed to save developer mode",
                              {{"developer_mode_enabled", enabled ? "true" : "false"}});
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  co_return nlohmann::json{{"developer_mode", enabled}};
}

std::vector<CommandWrapper> notification_settings_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("set_desktop_notifications", set_desktop_notifications, param<bool>("enabled")));
  // The plain function is wrapped in a coroutine to give it the form of the other commands.
  out.push_back(task_command("api_notification_settings", [](CommandContext context) -> asio::awaitable<Result> {
    co_return api_notification_settings(*context.state);
  }));
  out.push_back(task_command("set_announce_corvanta_usage", set_announce_corvanta_usage, param<bool>("enabled")));
  out.push_back(task_command("set_developer_mode", set_developer_mode, param<bool>("enabled")));
  return out;
}

}  // namespace corvanta::commands
