#include "corvanta-commands/commands/settings/app_settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-commands/commands/settings/notifications.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/settings.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

using Result = std::expected<nlohmann::json, AppError>;
using StatePtr = std::shared_ptr<runtime::RuntimeState>;

constexpr uint64_t kShortestAnnounceInterval = 900;
constexpr uint64_t kLongestAnnounceInterval = 172'800;
constexpr uint64_t kShortestLockTimeout = 60;
constexpr uint64_t kLongestLockTimeout = 86'400;

// The stored rows api_app_settings reports besides the live values.
struct StoredAppSettings {
  uint64_t hardware_session_timeout = 0;
  bool developer_mode = false;
  std::string window_decorations = "auto";
  std::string peers_sort = std::string(kDefaultPeersSort);
};

StoredAppSettings read_stored_app_settings(db::DbPool& pool) {
  StoredAppSettings out;
  if (auto text = db::get_setting(pool, "hardware_session_timeout")) {
    out.hardware_session_timeout =
        runtime::parse_setting_unsigned(*text, std::numeric_limits<uint64_t>::max()).value_or(0);
  }
  out.developer_mode = db::get_setting(pool, "developer_mode_enabled") == "true";
  if (auto text = db::get_setting(pool, "window_decorations")) out.window_decorations = std::move(*text);
  out.peers_sort = load_peers_sort(pool);
  return out;
}

}  // namespace

uint64_t normalize_auto_announce_interval(uint64_t seconds) {
  return seconds == 0 ? 0 : std::clamp(seconds, kShortestAnnounceInterval, kLongestAnnounceInterval);
}

uint64_t normalize_hardware_lock_timeout(uint64_t seconds) {
  return seconds == 0 ? 0 : std::clamp(seconds, kShortestLockTimeout, kLongestLockTimeout);
}

std::optional<std::string_view> peers_sort_name(std::string_view text) {
  const std::string_view trimmed = base::trim_white_space(text);
  for (std::string_view name : {std::string_view("name"), std::string_view("hops"), std::string_view("last_seen")}) {
    if (trimmed == name) return name;
  }
  return std::nullopt;
}

std::string load_peers_sort(db::DbPool& pool) {
  auto stored = db::get_setting(pool, "peers_sort");
  if (!stored) return std::string(kDefaultPeersSort);
  return std::string(peers_sort_name(*stored).value_or(kDefaultPeersSort));
}

asio::awaitable<std::expected<void, AppError>> save_settings(StatePtr state, std::string command,
                                                             std::string failure_text,
                                                             std::vector<std::pair<std::string, std::string>> rows) {
  auto write = [pool = state->db, rows = std::move(rows)]() -> std::expected<void, std::string> {
    for (const auto& [key, value] : rows) {
      if (auto written = db::set_setting(*pool, key, value); !written) return written;
    }
    return {};
  };
  auto pending = run_db_step(state->blocking, std::move(command), std::move(write));
  auto outcome = co_await std::move(pending);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (!*outcome) co_return std::unexpected(AppError{"database_unavailable", failure_text + ": " + outcome->error()});
  co_return std::expected<void, AppError>{};
}

asio::awaitable<Result> set_auto_announce(CommandContext context, uint64_t interval) {
  StatePtr state = context.state;
  const uint64_t value = normalize_auto_announce_interval(interval);
  auto saving = save_settings(state, "set_auto_announce", "Failed to save announce interval",
                              {{"auto_announce_interval", std::to_string(value)}});
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  state->auto_announce_interval.send(value);
  state->emitter->emit("auto_announce_updated", nlohmann::json{{"interval", value}});
  BASE_LOG(info, kSettingsLogTarget, "Auto-announce interval set to " + std::to_string(value) + "s");
  co_return nlohmann::json{{"interval", value}};
}

asio::awaitable<Result> set_hardware_lock_timeout(CommandContext context, uint64_t seconds) {
  StatePtr state = context.state;
  const uint64_t value = normalize_hardware_lock_timeout(seconds);
  auto saving = save_settings(state, "set_hardware_lock_timeout", "Failed to save lock timeout",
                              {{"hardware_session_timeout", std::to_string(value)}});
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  state->emitter->emit("app_settings_updated", nlohmann::json{{"hardware_session_timeout", value}});
  BASE_LOG(info, kSettingsLogTarget, "Hardware auto-lock timeout set to " + std::to_string(value) + "s");
  co_return nlohmann::json{{"hardware_session_timeout", value}};
}

asio::awaitable<Result> set_peers_sort(CommandContext context, std::string sort) {
  StatePtr state = context.state;
  const auto order = peers_sort_name(sort);
  if (!order) co_return std::unexpected(app_error_bad_request(kPeersSortRefusedText));
  auto saving = save_settings(state, "set_peers_sort", "Failed to save peers sort", {{"peers_sort", std::string(*order)}});
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  state->emitter->emit("app_settings_updated",
                       nlohmann::json{{"auto_announce_interval", state->auto_announce_interval.borrow()},
                                      {"announce_corvanta_usage", state->announce_corvanta_usage.load()},
                                      {"peers_sort", *order}});
  co_return nlohmann::json{{"sort", *order}};
}

asio::awaitable<Result> api_app_settings(CommandContext context) {
  StatePtr state = context.state;
  auto read = [pool = state->db] { return read_stored_app_settings(*pool); };
  auto pending = db::run_db_task(state->blocking, std::move(read));
  auto stored = co_await std::move(pending);
  if (!stored) BASE_LOG(error, kSettingsLogTarget, "api_app_settings db task panicked", {"error", stored.error()});
  const StoredAppSettings values = stored ? std::move(*stored) : StoredAppSettings{};
  co_return nlohmann::json{{"auto_announce_interval", state->auto_announce_interval.borrow()},
                           {"announce_corvanta_usage", state->announce_corvanta_usage.load()},
                           {"peers_sort", values.peers_sort},
                           {"hardware_session_timeout", values.hardware_session_timeout},
                           {"developer_mode", values.developer_mode},
                           {"window_decorations", values.window_decorations}};
}

std::vector<CommandWrapper> app_settings_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("set_auto_announce", set_auto_announce, param<uint64_t>("interval")));
  out.push_back(task_command("set_hardware_lock_timeout", set_hardware_lock_timeout, param<uint64_t>("seconds")));
  out.push_back(task_command("set_peers_sort", set_peers_sort, param<std::string>("sort")));
  out.push_back(task_command("api_app_settings", api_app_settings));
  return out;
}

std::vector<CommandWrapper> settings_commands() {
  std::vector<CommandWrapper> out = app_settings_commands();
  for (auto& wrapper : notification_settings_commands()) out.push_back(std::move(wrapper));
  return out;
}

}  // namespace corvanta::commands
