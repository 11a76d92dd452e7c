/*
 * Moves the runtime from one stored identity to another as a single transition.
 * run_identity_activation looks up the target and the active row while the old runtime still runs,
 * then stops it, marks the target active, starts again and compares what was loaded with what was
 * asked for. A target that waits for its secret counts as switched; one that did not load is
 * undone by activating and starting the previous identity. The lifecycle lock is held from the
 * first lookup to the answer, and the two commands only check their argument before calling in.
 */
#include "corvanta-commands/commands/identity/activation.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "corvanta-commands/commands/identity/identity_args.hpp"
#include "corvanta-commands/commands/identity/log_target.hpp"
#include "corvanta-commands/commands/interfaces/transport_mode.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/shutdown.hpp"
#include "corvanta-runtime/start/hooks.hpp"
#include "corvanta-runtime/start/identity.hpp"
#include "corvanta-runtime/start/network.hpp"
#include "corvanta-runtime/start/runtime.hpp"
#include "rns-runtime/lifecycle.hpp"

namespace corvanta::commands {
namespace {

using Result = std::expected<nlohmann::json, AppError>;

AppError not_found(std::string message) { return AppError{"not_found", std::move(message)}; }

// A missing key, a null or a value of another type gives an empty string, so an incomplete row
// still yields an answer instead of an exception.
std::string text_or_empty(const nlohmann::json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// The record of the target and whether its folder holds a key file.
struct Target {
  std::optional<nlohmann::json> record;
  bool has_key_file = false;
};

// What the runtime loaded: all four empty when nothing is loaded.
struct Loaded {
  std::string identity_hash;
  std::string lxmf_hash;
  std::string display_name;
  std::string status;
};

// Copies the four texts under the lock, since the manager they come from may be gone once the lock
// is released.
Loaded loaded_identity(runtime::RuntimeState& state) {
  std::lock_guard lock(state.lxmf.mutex);
  if (!state.lxmf.value) return {};
  const auto& manager = *state.lxmf.value;
  return {manager.identity_hash_hex, manager.lxmf_hash_hex, manager.display_name, manager.status_text};
}

void replace_shutdown_signal(runtime::RuntimeState& state) {
  std::unique_lock lock(state.shutdown.mutex);
  state.shutdown.value = rns::runtime::new_shutdown_signal();
}

// The start on the target and the start of a rollback both pass through here. The shutdown signal
// is replaced before the start, so the new run does not share the one of the run just stopped, and
// the BLE peer interface is put back only after the start has finished.
asio::awaitable<void> start_with_restore(std::shared_ptr<runtime::RuntimeState> state, RuntimeStarter start) {
  replace_shutdown_signal(*state);
  runtime::set_system_status(*state, "checking");
  auto started = start ? start(state->data_dir, state) : runtime::start_runtime(state->data_dir, state);
  co_await std::move(started);
  auto restored = runtime::restore_ble_peer_interface(state);
  co_await std::move(restored);
}

// Marks `hash` active: the outer error is the blocking task's failure, the inner the database's.
asio::awaitable<std::expected<std::expected<void, std::string>, std::string>> set_active(
    std::shared_ptr<runtime::RuntimeState> state, std::string hash) {
  // The job owns a copy of the pool and the hash, so it borrows nothing from the coroutine while
  // it runs on the blocking executor.
  auto activate = [pool = state->db, hash = std::move(hash)] { return db::set_active_identity(*pool, hash); };
  auto pending = db::run_db_task(state->blocking, std::move(activate));
  co_return co_await std::move(pending);
}

}  // namespace

asio::awaitable<Result> run_identity_activation(std::shared_ptr<runtime::RuntimeState> state, std::string hash,
                                                RuntimeStarter start) {
  // Taken before the first lookup, not just before the stop: the second of two switches then sees
  // as `previous` the identity on which the first one ended.
  auto locking = state->identity_lifecycle_lock.lock();
  auto held = co_await std::move(locking);

  auto lookup = [pool = state->db, dir = stored_identity_folder(state->app_dir, hash), hash] {
    Target target{db::get_identity(*pool, hash), false};
    // The folder is examined only for a known identity, which keeps the two refusals apart: no row
    // gives "Identity not found", a row without key material gives "Identity file not found".
    if (target.record) target.has_key_file = runtime::has_identity_material(dir);
    return target;
  };
  auto pending_lookup = db::run_db_task(state->blocking, std::move(lookup));
  auto target = co_await std::move(pending_lookup);
  // The task's own error text goes to the log only; the caller gets a fixed message.
  if (!target) {
    BASE_LOG(error, kIdentityLogTarget, "identity lookup task panicked", {"error", target.error()});
    co_return std::unexpected(app_error_internal("db task panicked"));
  }
  if (!target->record) co_return std::unexpected(not_found("Identity not found"));
  if (!target->has_key_file) co_return std::unexpected(not_found("Identity file not found"));
  const nlohmann::json record = std::move(*target->record);

  auto read_active = [pool = state->db] { return db::get_active_identity(*pool); };
  auto pending_active = db::run_db_task(state->blocking, std::move(read_active));
  auto active = co_await std::move(pending_active);
  if (!active) co_return std::unexpected(app_error_internal("db task panicked"));
  // Stays empty when no row is active or the row's hash is not a string. There is then nothing to
  // fall back to if the target does not load.
  std::optional<std::string> previous;
  if (*active) {
    auto it = (*active)->find("hash");
    if (it != (*active)->end() && it->is_string()) previous = it->get<std::string>();
  }

  // Both halves are needed. The row can be active while nothing is loaded, for example after a
  // shutdown or at the unlock stage, and the same hash then has to go through a full restart. This
  // early answer takes no generation and emits no event.
  if (previous == hash && loaded_identity(*state).identity_hash == hash) {
    co_return nlohmann::json{{"hash", hash},
                             {"lxmf_hash", text_or_empty(record, "lxmf_hash")},
                             {"display_name", text_or_empty(record, "display_name")},
                             {"status", text_or_empty(record, "status")}};
  }

  // fetch_add returns the old value, so the added 1 gives this switch its own number: with the
  // counter at 0 it is 1. A switch that fails later has still used up its number.
  const uint64_t generation = state->runtime_generation.fetch_add(1, std::memory_order_relaxed) + 1;
  state->emitter->emit("identity_switching", nlohmann::json{{"hash", hash}, {"generation", generation}});
  // The returns above leave the runtime as it was; from this line on the old run is gone.
  auto stopped = runtime::shutdown_runtime(state);
  co_await std::move(stopped);
  runtime::clear_identity_runtime_state(*state);

  // The row has to be marked before the start, because the starter is given only the data folder
  // and the state, not the hash.
  auto pending_activation = set_active(state, hash);
  auto activated = co_await std::move(pending_activation);
  if (!activated) {
    BASE_LOG(error, kIdentityLogTarget, "activate db task panicked", {"error", activated.error()});
    co_return std::unexpected(app_error_internal("db task panicked"));
  }
  if (!*activated) {
    if (previous) {
      auto restore = set_active(state, *previous);
      (void)co_await std::move(restore);
    }
    co_return std::unexpected(app_error_internal("Failed to activate: " + activated->error()));
  }

  // `start` is passed as a copy, since a rollback further down needs it again; that second use may
  // move it.
  auto started = start_with_restore(state, start);
  co_await std::move(started);

  // Tested before the loaded identity: a locked target has loaded nothing and would otherwise be
  // taken for a failed start and rolled back.
  if (runtime::get_locked_identity_hash(*state) == hash) {
    nlohmann::json locked = {{"hash", hash}, {"locked", true}};
    state->emitter->emit("identity_switched", locked);
    co_return locked;
  }

  // The starter returns no result, so the identity found in the runtime is the only sign that the
  // switch worked.
  const Loaded loaded = loaded_identity(*state);
  if (loaded.identity_hash == hash) {
    nlohmann::json switched = {{"hash", hash},
                               {"lxmf_hash", loaded.lxmf_hash},
                               {"display_name", loaded.display_name},
                               {"status", loaded.status},
                               {"generation", generation}};
    state->emitter->emit("identity_switched", switched);
    publish_hub_interfaces_update(*state, runtime::config_interfaces_json(runtime::rns_config_dir(*state)));
    state->state_task_wake.notify_one();
    co_return switched;
  }

  // Reached when nothing was loaded or when another identity holds the slot. In the first case
  // `loaded` is logged empty.
  BASE_LOG(error, kIdentityLogTarget, "identity switch failed to load target; rolling back", {"requested", hash},
           {"loaded", loaded.identity_hash}, {"generation", generation});
  // The failed start may have left a run going, even one with another identity, so it is stopped
  // and cleared before the previous one is started.
  auto stopped_again = runtime::shutdown_runtime(state);
  co_await std::move(stopped_again);
  runtime::clear_identity_runtime_state(*state);
  if (!previous) {
    // No further start follows on this path to set a status, so it is set by hand over whatever
    // the failed start left.
    runtime::set_system_status(*state, "ready");
    co_return std::unexpected(app_error_bad_request(kTargetNotLoadedMessage));
  }
  // As with the target, the row goes first and the start second, or the restart would come up on
  // the identity that just failed.
  auto restore = set_active(state, *previous);
  (void)co_await std::move(restore);
  auto restarted = start_with_restore(state, std::move(start));
  co_await std::move(restarted);
  co_return std::unexpected(app_error_bad_request(kTargetNotLoadedMessage));
}

asio::awaitable<Result> api_activate_identity(CommandContext context, std::string hash_hex) {
  // An upper-case hash is accepted and comes back in lower case, the form in which rows are
  // stored. Surrounding blanks are not trimmed and make it invalid.
  auto hash = identity_hash_argument(hash_hex);
  if (!hash) co_return std::unexpected(app_error_bad_request("Invalid hash"));
  auto pending = run_identity_activation(context.state, std::move(*hash));
  co_return co_await std::move(pending);
}

asio::awaitable<Result> switch_identity(CommandContext context, std::string hash_text) {
  // More forgiving than the other command: "  <hash>\n" is trimmed, and 129 digits are cut to 128,
  // which is a well-formed hash that then finds no row.
  auto hash = runtime::user_hash_text(hash_text, 16, 128);
  if (!hash) co_return std::unexpected(app_error_bad_request("Invalid identity hash"));
  auto pending = run_identity_activation(context.state, std::move(*hash));
  co_return co_await std::move(pending);
}

std::vector<CommandWrapper> identity_activation_commands() {
  std::vector<CommandWrapper> out;
  // The parameter names are the JSON keys callers send, and they differ: "hashHex" for this
  // command, "hash" for the next.
  out.push_back(task_command("api_activate_identity", api_activate_identity, param<std::string>("hashHex")));
  out.push_back(task_command("switch_identity", switch_identity, param<std::string>("hash")));
  return out;
}

}  // namespace corvanta::commands
