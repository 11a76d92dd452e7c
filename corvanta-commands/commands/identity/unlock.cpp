#include "corvanta-commands/commands/identity/unlock.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/identity/identity_args.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/shutdown.hpp"
#include "corvanta-runtime/start/hooks.hpp"
#include "corvanta-runtime/start/runtime.hpp"
#include "rns-runtime/lifecycle.hpp"

namespace corvanta::commands {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<nlohmann::json, AppError>;

constexpr std::string_view kAttemptsRemaining = " attempts remaining";

// "hardware", "passcode", or "unknown" when nothing is locked or its folder tells neither.
std::string lock_kind(const runtime::RuntimeState& state, const std::optional<std::string>& locked) {
  if (!locked) return "unknown";
  const fs::path dir = stored_identity_folder(state.app_dir, *locked);
  if (identity_entry_exists(dir / "identity.hwid")) return "hardware";
  if (identity_entry_exists(dir / "identity.enc")) return "passcode";
  return "unknown";
}

std::optional<AppError> secret_length_error(std::string_view secret, std::string_view kind) {
  if (secret.size() < 6) return app_error_bad_request("PIN must be at least 6 characters");
  if (kind == "hardware" && secret.size() > 8) return app_error_bad_request("PIN must be 6-8 characters");
  if (secret.size() > 128) return app_error_bad_request("PIN must be at most 128 characters");
  return std::nullopt;
}

std::string loaded_identity_hash(runtime::RuntimeState& state) {
  std::lock_guard lock(state.lxmf.mutex);
  return state.lxmf.value ? state.lxmf.value->identity_hash_hex : "";
}

}  // namespace

std::optional<uint8_t> unlock_attempts_remaining(std::string_view error) {
  const size_t at = error.find(kAttemptsRemaining);
  if (at == std::string_view::npos) return std::nullopt;
  size_t first = at;
  while (first > 0 && error[first - 1] >= '0' && error[first - 1] <= '9') --first;
  if (first == at) return std::nullopt;
  unsigned value = 0;
  for (size_t i = first; i < at; ++i) {
    value = value * 10 + static_cast<unsigned>(error[i] - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

asio::awaitable<Result> unlock_active_identity(std::shared_ptr<runtime::RuntimeState> state, std::string secret) {
  auto locking = state->identity_lifecycle_lock.lock();
  auto held = co_await std::move(locking);
  const std::optional<std::string> locked = runtime::get_locked_identity_hash(*state);
  const std::string kind = lock_kind(*state, locked);
  if (auto error = secret_length_error(secret, kind)) {
    base::secure_zero(secret);
    co_return std::unexpected(std::move(*error));
  }

  auto stopped = runtime::shutdown_runtime(state);
  co_await std::move(stopped);
  runtime::clear_identity_runtime_state(*state);
  runtime::set_unlock_error(*state, std::nullopt);
  runtime::set_pending_unlock_secret(*state, std::move(secret));
  auto started = start_after_unlock_stop(state);
  co_await std::move(started);

  const std::string loaded = loaded_identity_hash(*state);
  if (!loaded.empty() && (!locked || loaded == *locked)) {
    runtime::set_locked_identity_hash(*state, std::nullopt);
    runtime::set_unlock_error(*state, std::nullopt);
    co_return nlohmann::json{{"ok", true}, {"kind", kind}};
  }

  std::string error = runtime::take_unlock_error(*state).value_or(
      kind == "passcode" ? "Could not unlock the identity." : "Could not unlock the hardware identity.");
  if (locked) {
    runtime::set_locked_identity_hash(*state, *locked);
    runtime::set_system_status(*state, "hw_locked");
  }
  const bool pin_locked = kind == "hardware" && error.find("PIN locked") != std::string::npos;
  const auto remaining = unlock_attempts_remaining(error);
  co_return nlohmann::json{{"ok", false},
                           {"kind", kind},
                           {"error", std::move(error)},
                           {"locked", pin_locked},
                           {"remaining", remaining ? nlohmann::json(*remaining) : nlohmann::json(nullptr)}};
}

asio::awaitable<void> start_after_unlock_stop(std::shared_ptr<runtime::RuntimeState> state) {
  {
    std::unique_lock lock(state->shutdown.mutex);
    state->shutdown.value = rns::runtime::new_shutdown_signal();
  }
  runtime::set_system_status(*state, "checking");
  auto started = runtime::start_runtime(state->data_dir, state);
  co_await std::move(started);
  auto restored = runtime::restore_ble_peer_interface(state);
  co_await std::move(restored);
}

asio::awaitable<Result> unlock_identity(CommandContext context, std::string secret) {
  auto pending = unlock_active_identity(context.state, std::move(secret));
  co_return co_await std::move(pending);
}

std::vector<CommandWrapper> identity_unlock_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("unlock_identity", unlock_identity, param<std::string>("secret")));
  return out;
}

}  // namespace corvanta::commands
