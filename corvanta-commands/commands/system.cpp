#include "corvanta-commands/commands/system.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "corvanta-commands/commands/system/clearing.hpp"
#include "corvanta-commands/commands/system/reset.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

// An entry counts when its metadata can be read.
bool protection_file_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

void set_app_foreground(runtime::RuntimeState& state, bool foreground) {
  const runtime::ForegroundChange change = runtime::set_app_foreground(state, foreground);
  if (change.previous == foreground) return;
  if (!foreground) {
    BASE_LOG(info, kSystemLogTarget, "lifecycle: background \u2014 throttling begins");
    return;
  }
  BASE_LOG(info, kSystemLogTarget, "lifecycle: foreground resume \u2014 waking LXMF ticker + stats poll");
  if (change.timers_reset > 0) {
    BASE_LOG(info, kSystemLogTarget,
             "lifecycle: reset " + std::to_string(change.timers_reset) + " in-flight message timeout timers on resume",
             {"count", static_cast<uint64_t>(change.timers_reset)});
  }
}

nlohmann::json api_version() { return {{"name", kAppName}, {"version", kAppVersion}}; }

asio::awaitable<std::expected<nlohmann::json, AppError>> api_setup_status(CommandContext context) {
  auto list = [pool = context.state->db] { return !db::list_identities(*pool).empty(); };
  auto pending = db::run_db_task(context.state->blocking, std::move(list));
  auto stored = co_await std::move(pending);
  if (!stored) BASE_LOG(error, kSystemLogTarget, "db task panicked", {"error", stored.error()});
  const bool any = stored && *stored;
  co_return nlohmann::json{{"needs_setup", !any}};
}

nlohmann::json api_startup_progress(runtime::RuntimeState& state) {
  std::string stage = runtime::system_status(state);
  std::optional<std::string> hash = runtime::get_locked_identity_hash(state);
  std::optional<std::string> kind;
  if (hash) {
    const std::filesystem::path dir = state.app_dir / "identities" / *hash;
    if (protection_file_exists(dir / "identity.hwid")) {
      kind = "hardware";
    } else if (protection_file_exists(dir / "identity.enc")) {
      kind = "passcode";
    } else {
      runtime::set_locked_identity_hash(state, std::nullopt);
      runtime::set_pending_unlock_secret(state, std::nullopt);  // wipes the staged secret too
      if (stage == "hw_locked") {
        runtime::set_system_status(state, "ready");
        stage = "ready";
      }
      hash.reset();
    }
  }
  return {{"hw_locked", optional_text(hash)}, {"hw_locked_kind", optional_text(kind)}, {"stage", stage}};
}

std::expected<void, AppError> dismiss_alert(runtime::RuntimeState& state, int64_t index) {
  if (index < 0) return std::unexpected(app_error_bad_request("invalid index"));
  std::lock_guard lock(state.alerts.mutex);
  auto& alerts = state.alerts.value;
  if (static_cast<uint64_t>(index) >= alerts.size()) return std::unexpected(app_error_bad_request("index out of range"));
  alerts.erase(alerts.begin() + index);
  return {};
}

nlohmann::json api_set_foreground(runtime::RuntimeState& state, const SetForegroundArgs& args) {
  const bool foreground = args.foreground.value_or(true);
  BASE_LOG(debug, kSystemLogTarget, "command.api_set_foreground",
           {"foreground", args.foreground ? (*args.foreground ? "true" : "false") : ""});
  commands::set_app_foreground(state, foreground);
  return {{"foreground", foreground}};
}

std::vector<CommandWrapper> system_commands() {
  using Result = std::expected<nlohmann::json, AppError>;
  std::vector<CommandWrapper> out;
  out.push_back(task_command("api_version", [](CommandContext) -> asio::awaitable<Result> { co_return api_version(); }));
  out.push_back(task_command("api_setup_status", api_setup_status));
  out.push_back(task_command("api_startup_progress", [](CommandContext context) -> asio::awaitable<Result> {
    co_return api_startup_progress(*context.state);
  }));
  out.push_back(task_command(
      "dismiss_alert",
      [](CommandContext context, int64_t index) -> asio::awaitable<std::expected<void, AppError>> {
        co_return dismiss_alert(*context.state, index);
      },
      param<int64_t>("index")));
  out.push_back(task_command(
      "api_set_foreground",
      [](CommandContext context, SetForegroundArgs args) -> asio::awaitable<Result> {
        co_return api_set_foreground(*context.state, args);
      },
      param<SetForegroundArgs>("args")));
  for (auto& wrapper : clearing_commands()) out.push_back(std::move(wrapper));
  for (auto& wrapper : reset_commands()) out.push_back(std::move(wrapper));
  return out;
}

}  // namespace corvanta::commands
