#include "corvanta-commands/commands/identity/names.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "corvanta-commands/commands/identity/identity_args.hpp"
#include "corvanta-commands/commands/identity/log_target.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/announce/send.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/handlers.hpp"

namespace corvanta::commands {
namespace {

using Result = std::expected<nlohmann::json, AppError>;

AppError no_active_identity() { return AppError{"conflict", "no active identity"}; }

std::expected<void, std::string> store_status(db::DbPool& pool, const std::string& hash, const std::string& status) {
  auto conn = pool.get();
  if (!conn) return std::unexpected("pool: " + conn.error());
  auto stmt = (*conn)->prepare("UPDATE identities SET status = ?1 WHERE hash = ?2");
  if (!stmt) return std::unexpected("status: " + stmt.error().message);
  stmt->bind(1, status).bind(2, hash);
  if (auto done = stmt->run(); !done) return std::unexpected("status: " + done.error().message);
  return {};
}

asio::awaitable<void> announce(std::shared_ptr<runtime::RuntimeState> state) {
  auto pending = runtime::send_announces(std::move(state), /*require_online=*/true);
  (void)co_await std::move(pending);
}

}  // namespace

asio::awaitable<Result> set_identity_status(CommandContext context, std::string status) {
  auto state = context.state;
  auto cleaned = lxmf::sanitize_status_text(status);
  if (!cleaned) co_return std::unexpected(app_error_bad_request(cleaned.error().message()));
  auto reading = runtime::active_identity_hashes_async(state);
  auto active = co_await std::move(reading);
  if (!active) co_return std::unexpected(no_active_identity());

  std::optional<nlohmann::json> snapshot;
  {
    std::lock_guard lock(state->lxmf.mutex);
    if (auto& manager = state->lxmf.value) {
      runtime::set_identity_status_text(*manager, *cleaned);
      snapshot = nlohmann::json{{"hash", manager->lxmf_hash_hex},
                                {"identity_hash", manager->identity_hash_hex},
                                {"display_name", manager->display_name},
                                {"status", *cleaned}};
    }
  }

  auto store = [pool = state->db, hash = active->identity_hash, text = *cleaned] { return store_status(*pool, hash, text); };
  auto pending = db::run_db_task(state->blocking, std::move(store));
  auto stored = co_await std::move(pending);
  if (!stored) co_return std::unexpected(app_error_internal("failed to save status"));
  if (!*stored) {
    BASE_LOG(error, kIdentityLogTarget, "status: update_identity_status failed", {"error", stored->error()});
    co_return std::unexpected(app_error_internal("failed to save status"));
  }

  if (snapshot) {
    state->emitter->emit("lxmf_identity", std::move(*snapshot));
    auto announced = announce(state);
    co_await std::move(announced);
  }
  co_return nlohmann::json{{"status", std::move(*cleaned)}};
}

asio::awaitable<Result> api_set_display_name(CommandContext context, DisplayNameArgs args) {
  auto state = context.state;
  auto cleaned = runtime::sanitize_display_name(args.display_name.value_or(""));
  if (!cleaned) co_return std::unexpected(app_error_bad_request(cleaned.error()));
  if (cleaned->empty()) co_return std::unexpected(app_error_bad_request("display_name required"));
  auto reading = runtime::active_identity_hashes_async(state);
  auto active = co_await std::move(reading);
  if (!active) co_return std::unexpected(no_active_identity());

  bool manager_updated = false;
  {
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value) {
      runtime::set_lxmf_display_name(*state->lxmf.value, *cleaned);
      manager_updated = true;
    }
  }

  auto store = [pool = state->db, hash = active->identity_hash, name = *cleaned] {
    return db::update_identity_names(*pool, hash, std::nullopt, name);
  };
  auto pending = db::run_db_task(state->blocking, std::move(store));
  auto stored = co_await std::move(pending);
  if (!stored) co_return std::unexpected(app_error_internal("failed to save display name"));
  if (!*stored) {
    BASE_LOG(error, kIdentityLogTarget, "display_name: update_identity failed", {"error", stored->error()});
    co_return std::unexpected(app_error_internal("failed to save display name"));
  }
  if (manager_updated) {
    auto announced = announce(state);
    co_await std::move(announced);
  }
  co_return nlohmann::json{{"display_name", std::move(*cleaned)}};
}

asio::awaitable<Result> api_update_identity(CommandContext context, std::string hash_hex, UpdateIdentityArgs args) {
  auto hash = identity_hash_argument(hash_hex);
  if (!hash) co_return std::unexpected(app_error_bad_request("Invalid hash"));
  std::optional<std::string> nickname;
  std::optional<std::string> display_name;
  for (auto [given, cleaned] : {std::pair{&args.nickname, &nickname}, std::pair{&args.display_name, &display_name}}) {
    if (!*given) continue;
    auto name = runtime::sanitize_display_name(**given);
    if (!name) co_return std::unexpected(app_error_bad_request(name.error()));
    *cleaned = std::move(*name);
  }

  auto store = [pool = context.state->db, hash = std::move(*hash), nickname, display_name] {
    return db::update_identity_names(*pool, hash, nickname, display_name);
  };
  auto pending = db::run_db_task(context.state->blocking, std::move(store));
  auto stored = co_await std::move(pending);
  if (!stored) co_return std::unexpected(app_error_internal("update_identity db task panicked"));
  if (!*stored) {
    BASE_LOG(error, kIdentityLogTarget, "update_identity failed", {"error", stored->error()});
    co_return std::unexpected(app_error_internal("failed to update identity"));
  }
  co_return nlohmann::json(nullptr);
}

std::vector<CommandWrapper> identity_name_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("set_identity_status", set_identity_status, param<std::string>("status")));
  out.push_back(task_command("api_set_display_name", api_set_display_name, param<DisplayNameArgs>("args")));
  out.push_back(task_command("api_update_identity", api_update_identity, param<std::string>("hashHex"),
                             param<UpdateIdentityArgs>("args")));
  return out;
}

}  // namespace corvanta::commands
