/*
 * Takes a PIN to the running messenger in three ways: passed on to the shared unlock, staged for a
 * later start, or used at once by activating an identity and restarting. The last way checks the
 * arguments, takes the lifecycle lock, looks up row and record, activates, stops the runtime,
 * stages the PIN and starts again. The start itself reports nothing back, so the outcome is read
 * from the shared runtime state: the loaded identity and the unlock error. Exits that come before
 * the PIN is handed over wipe it first.
 */
#include "corvanta-commands/commands/hardware/unlock.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/bytes.hpp"
#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-commands/commands/hardware/hardware_args.hpp"
#include "corvanta-commands/commands/identity/identity_args.hpp"
#include "corvanta-commands/commands/identity/unlock.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/shutdown.hpp"

namespace corvanta::commands {
namespace {

using HwUnlockResult = std::expected<nlohmann::json, AppError>;

// Whether the identity has a row, and whether its folder holds a readable hardware record.
struct HwUnlockTarget {
  bool has_row = false;
  bool has_record = false;
};

// Tests that the file can be opened, not what it holds: an empty file passes. The error code
// overload keeps a missing folder from throwing, so it simply answers false.
bool hw_unlock_record_readable(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  return in.good();
}

// The hash is copied under the lock, so the caller can compare it after the lock is released. An
// empty string means that no identity is loaded.
std::string hw_unlock_loaded_hash(runtime::RuntimeState& state) {
  std::lock_guard lock(state.lxmf.mutex);
  return state.lxmf.value ? state.lxmf.value->identity_hash_hex : "";
}

}  // namespace

asio::awaitable<HwUnlockResult> hw_unlock(CommandContext context, std::string pin) {
  // The length is not checked first: the shared path refuses "12345" itself, in its own words,
  // "PIN must be at least 6 characters".
  auto pending = unlock_active_identity(context.state, std::move(pin));
  co_return co_await std::move(pending);
}

asio::awaitable<HwUnlockResult> hw_stage_unlock(CommandContext context, std::string pin) {
  if (!is_security_key_pin(pin)) {
    base::secure_zero(pin);
    co_return std::unexpected(app_error_bad_request(kPinLengthMessage));
  }
  auto state = context.state;
  // The active hash is read now and not at the next start, so a switch in between leaves the PIN
  // bound to the identity that was active when it was staged.
  auto reading = runtime::active_identity_hashes_async(state);
  auto active = co_await std::move(reading);
  if (active) {
    runtime::set_pending_unlock_secret_for(*state, std::move(pin), active->identity_hash);
  } else {
    runtime::set_pending_unlock_secret(*state, std::move(pin));
  }
  co_return nlohmann::json{{"ok", true}};
}

asio::awaitable<HwUnlockResult> hw_activate_and_unlock(CommandContext context, std::string hash, std::string pin) {
  auto state = context.state;
  // Hashes are taken as given here: rows are stored in lower case, so an upper-case hash
  // finds none.
  if (!runtime::is_hex_len_between(hash, 16, 128)) {
    base::secure_zero(pin);
    co_return std::unexpected(app_error_bad_request("Invalid hash"));
  }
  if (!is_security_key_pin(pin)) {
    base::secure_zero(pin);
    co_return std::unexpected(app_error_bad_request(kPinLengthMessage));
  }

  auto locking = state->identity_lifecycle_lock.lock();
  // `held` is not read again; it keeps the lock until the coroutine ends, so no other holder of
  // the lock can come between the restart and the check of what was loaded.
  auto held = co_await std::move(locking);

  auto lookup = [pool = state->db, record = stored_identity_folder(state->app_dir, hash) / "identity.hwid", hash] {
    HwUnlockTarget target;
    target.has_row = db::get_identity(*pool, hash).has_value();
    // The file is looked at only when there is a row, so an unknown hash is answered as
    // "not_found" and not as a missing hardware record.
    if (target.has_row) target.has_record = hw_unlock_record_readable(record);
    return target;
  };
  auto pending_lookup = run_db_step(state->blocking, "identity lookup", std::move(lookup));
  auto target = co_await std::move(pending_lookup);
  // One wipe serves the three refusals that follow. The failed lookup has to be tested first,
  // since the other two conditions read through `target`.
  if (!target || !target->has_row || !target->has_record) base::secure_zero(pin);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (!target->has_row) co_return std::unexpected(AppError{"not_found", "Identity not found"});
  if (!target->has_record) co_return std::unexpected(app_error_bad_request(kNotHardwareIdentity));

  auto activate = [pool = state->db, hash] { return db::set_active_identity(*pool, hash); };
  auto pending_activation = run_db_step(state->blocking, "activate identity", std::move(activate));
  auto activated = co_await std::move(pending_activation);
  // Two layers of result: the outer one fails when the step could not run, the inner one when the
  // database refused the change.
  if (!activated || !*activated) base::secure_zero(pin);
  if (!activated) co_return std::unexpected(std::move(activated.error()));
  if (!*activated)
    co_return std::unexpected(app_error_internal("Failed to activate hardware identity: " + activated->error()));

  auto stopped = runtime::shutdown_runtime(state);
  co_await std::move(stopped);
  runtime::clear_identity_runtime_state(*state);
  // An earlier attempt may have left an error and a locked hash. Both are cleared before the
  // start, so that what is found afterwards belongs to this attempt.
  runtime::set_unlock_error(*state, std::nullopt);
  runtime::set_locked_identity_hash(*state, std::nullopt);
  runtime::set_pending_unlock_secret_for(*state, std::move(pin), hash);
  auto started = start_after_unlock_stop(state);
  co_await std::move(started);

  const std::string loaded = hw_unlock_loaded_hash(*state);
  if (loaded == hash) {
    runtime::set_locked_identity_hash(*state, std::nullopt);
    runtime::set_unlock_error(*state, std::nullopt);
    co_return nlohmann::json{{"ok", true}, {"hash", hash}};
  }

  // The start's own error text comes first. Without one, the message depends on whether nothing or
  // some other identity was loaded.
  std::string error = runtime::take_unlock_error(*state).value_or(
      loaded.empty() ? std::string("Could not unlock the hardware identity.")
                     : "Hardware unlock loaded a different identity (" + loaded + ").");
  runtime::set_locked_identity_hash(*state, hash);
  runtime::set_system_status(*state, "hw_locked");
  // Both values are read from the text before it is moved into the answer. "PIN verification
  // failed (2 attempts remaining)" gives locked false and remaining 2; a text without a count
  // gives null.
  const bool pin_locked = error.find("PIN locked") != std::string::npos;
  const auto remaining = unlock_attempts_remaining(error);
  co_return nlohmann::json{{"ok", false},
                           {"hash", hash},
                           {"error", std::move(error)},
                           {"locked", pin_locked},
                           {"remaining", remaining ? nlohmann::json(*remaining) : nlohmann::json(nullptr)}};
}

}  // namespace corvanta::commands
