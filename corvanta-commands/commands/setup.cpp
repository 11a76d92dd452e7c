/*
 * Two commands carry a first run from an empty folder to a started runtime. The first finds or
 * creates the active identity, loads its session on the blocking pool, saves its name and only
 * then puts the session into the shared state. The second swaps in a new shutdown signal and posts
 * a detached start that picks up that state. `setup_lock` puts whole setup calls in sequence,
 * while `start_in_flight` and `run_active` decide whether a start may begin. A failed step is an
 * ordinary answer with `ok` false; a refused name or a lost import task is an `AppError`.
 */
#include "corvanta-commands/commands/setup.hpp"

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/recovery_phrase.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/hooks.hpp"
#include "corvanta-runtime/start/identity.hpp"
#include "corvanta-runtime/start/runtime.hpp"
#include "corvanta-runtime/vault/protection_files.hpp"
#include "rns-runtime/lifecycle.hpp"

namespace corvanta::commands {
namespace {

using Result = std::expected<nlohmann::json, AppError>;

// The result converts to a successful `Result`, so the caller receives it as an answer and not as
// a command error.
nlohmann::json setup_failure(std::string error) { return {{"error", std::move(error)}, {"ok", false}}; }

// The active identity's hash; nothing when none is active, the record has no text hash, or the
// read failed.
asio::awaitable<std::optional<std::string>> active_identity_hash(std::shared_ptr<runtime::RuntimeState> state) {
  auto read = [pool = state->db]() -> std::optional<std::string> {
    auto row = db::get_active_identity(*pool);
    if (!row || !row->is_object()) return std::nullopt;
    auto hash = row->find("hash");
    // The type is checked first because `get<std::string>()` throws on a JSON value that is not a
    // string.
    if (hash == row->end() || !hash->is_string()) return std::nullopt;
    return hash->get<std::string>();
  };
  auto pending = db::run_db_task(state->blocking, std::move(read));
  auto row = co_await std::move(pending);
  co_return row ? std::move(*row) : std::nullopt;
}

struct CreatedIdentity {
  std::string identity_hash;
  std::string phrase;
};

// A new identity from a fresh phrase, made active, with its phrase beside it.
asio::awaitable<std::expected<CreatedIdentity, Result>> create_setup_identity(
    std::shared_ptr<runtime::RuntimeState> state, std::string name) {
  auto created = runtime::generate_recovery_phrase(runtime::seed_phrases(*state));
  // The error side carries a complete `Result`, which lets the caller return it unchanged whether
  // it holds an `ok` false answer or an `AppError`.
  if (!created) co_return std::unexpected(Result(setup_failure(created.error())));
  // The closure owns its copy of the key, so the span made from it inside stays valid while the
  // import runs on the pool.
  auto import = [app_dir = state->app_dir, key = created->private_key, name, pool = state->db] {
    return runtime::import_identity_key(app_dir, base::ByteSpan(key), name, *pool);
  };
  auto pending_import = db::run_db_task(state->blocking, std::move(import));
  auto imported = co_await std::move(pending_import);
  // There are two layers here: the outer one says whether the task ran at all, the inner one
  // whether the import succeeded.
  if (!imported) co_return std::unexpected(Result(std::unexpected(app_error_internal("setup write task panicked"))));
  if (!*imported) {
    co_return std::unexpected(Result(setup_failure("Failed to create identity: " + imported->error())));
  }
  const std::string hash = (*imported)->identity_hash;

  auto activate = [pool = state->db, hash] { return db::set_active_identity(*pool, hash); };
  auto pending_activate = db::run_db_task(state->blocking, std::move(activate));
  (void)co_await std::move(pending_activate);

  auto store = [dir = state->app_dir / "identities" / hash, phrase = created->phrase] {
    return runtime::store_recovery_phrase(dir, phrase);
  };
  auto pending_store = base::run_blocking(state->blocking, std::move(store));
  auto stored = co_await std::move(pending_store);
  // By now the identity exists and is active, so a phrase that could not be written does not undo
  // the setup. The phrase still reaches the user through the answer, which takes it from memory.
  if (!stored || !*stored) {
    const std::string error = stored ? stored->error().message() : stored.error();
    BASE_LOG(warn, kSetupLogTarget, "could not store recovery-phrase sidecar at setup", {"error", error});
  }
  co_return CreatedIdentity{hash, created->phrase};
}

}  // namespace

// The name is checked before the lock and before any write, so a refused name leaves everything as
// it was. An absent or null name counts as an empty one and gets the default further down.
asio::awaitable<Result> api_setup_complete(CommandContext context, SetupCompleteArgs args) {
  auto name = runtime::sanitize_display_name(args.display_name.value_or(""));
  if (!name) co_return std::unexpected(app_error_bad_request(name.error()));
  auto state = context.state;
  // Held until the coroutine ends. A second caller therefore looks for the active identity only
  // after the first has finished, finds it, and answers with a null `mnemonic`.
  auto held = co_await state->setup_lock.lock();

  nlohmann::json mnemonic = nullptr;
  std::optional<std::string> hash = co_await active_identity_hash(state);
  if (!hash) {
    auto created = co_await create_setup_identity(state, *name);
    if (!created) co_return std::move(created.error());
    hash = created->identity_hash;
    mnemonic = created->phrase;
  }

  // Copied out in a short scope, so that the hooks' mutex is held neither across the `co_await`
  // nor during the load.
  runtime::IdentityUnlockers unlockers;
  {
    std::lock_guard lock(state->start_hooks.mutex);
    unlockers = state->start_hooks.value.unlockers;
  }
  auto load = [data_dir = state->data_dir, hash, unlockers, clock = state->clock] {
    return runtime::load_identity_and_lxmf_state(data_dir, hash, std::nullopt, unlockers, clock);
  };
  auto pending_load = base::run_blocking(state->blocking, std::move(load));
  auto loaded = co_await std::move(pending_load);
  if (!loaded) co_return setup_failure("Failed to load identity: " + loaded.error());
  if (!*loaded) co_return setup_failure("Failed to load identity: " + loaded->error().text);
  runtime::LxmfManager manager = std::move(**loaded);
  // Copied now, because the manager is moved into the state before the answer is built.
  const std::string lxmf_hash = manager.lxmf_hash_hex;
  // An empty name can be resolved only after the load, since the default is built from the hash:
  // one that begins `ffeedd` gives `!Corvanta-ffeedd`.
  const std::string display_name = name->empty() ? runtime::default_identity_display_name(lxmf_hash) : *name;

  // Runs for a new and for an already active identity alike, which is how a later call renames it.
  auto save = [pool = state->db, hash = *hash, lxmf_hash, display_name] {
    db::upsert_identity(*pool, hash, lxmf_hash, "Default", display_name);
  };
  auto pending_save = db::run_db_task(state->blocking, std::move(save));
  auto saved = co_await std::move(pending_save);
  if (!saved) BASE_LOG(error, kSetupLogTarget, "setup save_identity task panicked", {"error", saved.error()});

  // Comes last, so a failed creation or load returns without touching the session held in the
  // state.
  runtime::store_identity_session(*state, std::move(manager));
  co_return nlohmann::json{{"display_name", display_name},
                           {"identity_hash", *hash},
                           {"lxmf_hash", lxmf_hash},
                           {"mnemonic", std::move(mnemonic)},
                           {"ok", true}};
}

asio::awaitable<Result> api_setup_restart(CommandContext context) {
  auto state = context.state;
  // One answer for all three ways out; only the log tells a caller that nothing was started.
  const nlohmann::json answer = {{"message", "Initializing..."}};
  // A second start on the same state would bring every interface up twice beside a second
  // manager: one start at a time, and none over a run that goes on.
  if (state->start_in_flight.exchange(true, std::memory_order_relaxed)) {
    // The flag stays set here, because it belongs to the start that set it first.
    BASE_LOG(info, kSetupLogTarget, "setup restart: a runtime start is already in flight; none started");
    co_return answer;
  }
  if (state->run_active.load(std::memory_order_relaxed)) {
    // This call set the flag itself and starts nothing, so it must give it back; otherwise every
    // later restart would be answered as already in flight.
    state->start_in_flight.store(false, std::memory_order_relaxed);
    BASE_LOG(info, kSetupLogTarget, "setup restart: the runtime is already running; none started");
    co_return answer;
  }
  runtime::set_system_status(*state, "checking");
  {
    std::unique_lock lock(state->shutdown.mutex);
    // A new signal object, so that triggering the one from an earlier run does not reach this
    // start.
    state->shutdown.value = rns::runtime::new_shutdown_signal();
  }
  // The lambda captures nothing and takes its values as parameters, which are kept in the
  // coroutine frame. Captures would live in the closure, which is gone before the coroutine
  // finishes.
  auto start = [](std::filesystem::path data_dir, std::shared_ptr<runtime::RuntimeState> state) -> asio::awaitable<void> {
    co_await runtime::start_runtime(std::move(data_dir), state);
    // Cleared before the Bluetooth restore, so a slow restore does not count as a start in flight.
    state->start_in_flight.store(false, std::memory_order_relaxed);
    co_await runtime::restore_ble_peer_interface(state);
  };
  // Posted, so that the answer goes out before the start's first step runs.
  asio::post(state->executor, [start, state] { base::spawn(state->executor, start(state->data_dir, state), "setup restart"); });
  co_return answer;
}

// The first command reads its parameter from the `args` key; the second takes none and is called
// with `{}`.
std::vector<CommandWrapper> setup_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("api_setup_complete", api_setup_complete, param<SetupCompleteArgs>("args")));
  out.push_back(task_command("api_setup_restart", api_setup_restart));
  return out;
}

}  // namespace corvanta::commands
