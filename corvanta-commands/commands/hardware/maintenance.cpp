/*
 * Changes a key's PIN, resets its PIV application and removes hardware identities. The PIN change
 * and the reset go through run_card_job, while removal needs no card and works on the runtime
 * state, the database and the identity's folder. Removal holds the lifecycle lock from before its
 * first look at the folder to its answer, and stops a run of the identity before deleting
 * anything. The session in state.lxmf is read under its mutex, which is held only for the look.
 */
#include "corvanta-commands/commands/hardware/maintenance.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/bytes.hpp"
#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-commands/commands/hardware/hardware_args.hpp"
#include "corvanta-commands/commands/identity/identity_args.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/hardware/flows.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/shutdown.hpp"
#include "rns-identity/hardware_signer.hpp"
#include "rns-tolkey/backend/piv_signer.hpp"

namespace corvanta::commands {
namespace {

// False when no session exists. The answer is a snapshot, since the mutex is released on return;
// hw_remove relies on the lifecycle lock to keep it true.
bool maintenance_is_current_identity(runtime::RuntimeState& state, const std::string& hash) {
  std::lock_guard lock(state.lxmf.mutex);
  return state.lxmf.value && state.lxmf.value->identity_hash_hex == hash;
}

// A runtime running the identity keeps using its key: its worker must verify with the new PIN,
// or each reset of the key would spend one of the key's tries on the old one.
void maintenance_hand_over_pin(runtime::RuntimeState& state, const std::string& hash, std::string_view pin) {
  // Declared outside the locked block so that the shared pointer keeps the signer alive after the
  // mutex is released, and update_pin runs without holding up others who need the session.
  std::shared_ptr<rns::identity::HardwareSigner> signer;
  {
    std::lock_guard lock(state.lxmf.mutex);
    if (state.lxmf.value && state.lxmf.value->identity_hash_hex == hash)
      signer = state.lxmf.value->identity.external_signer();
  }
  // The cast gives null both when the identity isn't running and when its signer is of another
  // kind; there is then no worker to tell.
  if (auto key = std::dynamic_pointer_cast<rns::tolkey::PivSigner>(signer)) (void)key->update_pin(base::as_span(pin));
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, AppError>> hw_change_pin(CommandContext context, std::string hash_text,
                                                                       std::string current_pin, std::string new_pin) {
  auto hash = security_key_identity_hash(hash_text);
  // Refusals are collected rather than returned at once, so that one place below wipes both PINs.
  // The order decides the message: a bad hash is reported even when the PINs are bad too.
  std::optional<AppError> refused;
  if (!hash) {
    refused = app_error_bad_request("Invalid hash");
  } else if (!is_security_key_pin(current_pin)) {
    refused = app_error_bad_request("Current PIN must be 6-8 characters");
  } else if (!is_security_key_pin(new_pin)) {
    refused = app_error_bad_request("New PIN must be 6-8 characters");
  }
  if (refused) {
    base::secure_zero(current_pin);
    base::secure_zero(new_pin);
    co_return std::unexpected(std::move(*refused));
  }
  auto state = context.state;
  // The job owns its PINs and hash and shares the state, so it doesn't depend on the coroutine's
  // locals. It is mutable because wiping changes the captured strings.
  auto job = [state, place = card_job_place(*state), hash = std::move(*hash), current_pin = std::move(current_pin),
              new_pin = std::move(new_pin)]() mutable {
    // Captures by reference, so it is good only while this job's body runs.
    const auto hand_over = [&](std::string_view pin) { maintenance_hand_over_pin(*state, hash, pin); };
    auto changed = runtime::hw_change_pin(place.env(), hash, current_pin, new_pin, hand_over);
    // Wiped whether the change succeeded or failed, but only after the flow has returned, as it
    // reads both.
    base::secure_zero(current_pin);
    base::secure_zero(new_pin);
    return changed;
  };
  auto pending = run_card_job(state, "change PIN", std::move(job));
  auto changed = co_await std::move(pending);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_return nlohmann::json{{"ok", true}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> hw_reset_piv(CommandContext context) {
  auto state = context.state;
  auto job = [place = card_job_place(*state)] { return runtime::hw_reset_piv(place.env()); };
  auto pending = run_card_job(state, "reset PIV", std::move(job));
  auto reset = co_await std::move(pending);
  if (!reset) co_return std::unexpected(std::move(reset.error()));
  co_return nlohmann::json{{"ok", true}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> hw_remove(CommandContext context, std::string hash_text) {
  auto checked = security_key_identity_hash(hash_text);
  if (!checked) co_return std::unexpected(app_error_bad_request("Invalid hash"));
  // The lower-case form is used from here on, because rows, folder and session hash are compared
  // with it as text.
  const std::string hash = std::move(*checked);
  auto state = context.state;
  auto locking = state->identity_lifecycle_lock.lock();
  // The guard is a local of the coroutine, so the lock is held across the awaits below until the
  // command answers.
  auto held = co_await std::move(locking);

  const std::filesystem::path folder = stored_identity_folder(state->app_dir, hash);
  auto look = [record = folder / "identity.hwid"] { return identity_entry_exists(record); };
  auto pending_look = run_blocking_step(state->blocking, "remove", std::move(look));
  auto is_hardware = co_await std::move(pending_look);
  // Two different outcomes: an error means the look itself failed, while false means there is no
  // hardware record, as for a software identity or an unknown hash.
  if (!is_hardware) co_return std::unexpected(std::move(is_hardware.error()));
  if (!*is_hardware) co_return std::unexpected(app_error_bad_request(kNotHardwareIdentity));

  // Both answers are taken before the shutdown and the clearing, which change the state they come
  // from. With no locked identity the optional is empty and equals no hash.
  const bool was_locked = runtime::get_locked_identity_hash(*state) == hash;
  const bool was_current = maintenance_is_current_identity(*state, hash);
  if (was_current) {
    auto stopped = runtime::shutdown_runtime(state);
    co_await std::move(stopped);
    runtime::clear_identity_runtime_state(*state);
  }

  // Rows go first: if the database refuses, the job returns with the folder still in place. A
  // folder that can't be fully deleted doesn't fail the command.
  auto remove = [pool = state->db, folder, hash]() -> std::expected<void, std::string> {
    if (auto deleted = db::delete_identity(*pool, hash, true); !deleted) return deleted;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return {};
  };
  auto pending_remove = run_blocking_step(state->blocking, "remove", std::move(remove));
  auto removed = co_await std::move(pending_remove);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  // The outer layer was a failure of the step; this inner one is the database's own text, answered
  // as a bad request.
  if (!*removed) co_return std::unexpected(app_error_bad_request(removed->error()));

  // Counted after the deletion, so 0 means that the removed identity was the last.
  auto count = [pool = state->db] { return db::list_identities(*pool).size(); };
  auto pending_count = run_db_step(state->blocking, "identity count", std::move(count));
  auto left = co_await std::move(pending_count);
  if (!left) co_return std::unexpected(std::move(left.error()));

  // Skipped for an identity that was neither locked nor running, since the unlock state may then
  // belong to another one.
  if (was_locked || was_current) {
    runtime::set_locked_identity_hash(*state, std::nullopt);
    runtime::set_unlock_error(*state, std::nullopt);
    runtime::set_pending_unlock_secret(*state, std::nullopt);
    // With other identities left the status isn't touched: after a stopped run it remains
    // "stopped".
    if (*left == 0) runtime::set_system_status(*state, "ready");
  }
  co_return nlohmann::json{{"removed", true}, {"needs_setup", *left == 0}};
}

}  // namespace corvanta::commands
