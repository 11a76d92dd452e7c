/*
 * Carries out the factory reset and the identity reset as step sequences handed to one runner,
 * run_reset, which holds the identity lifecycle lock while they run and then emits
 * "identity_reset" and answers. Both sequences note the paths they need, stop the node, and only
 * then delete, sending database and file work to the blocking pool and awaiting each job before
 * the next. Failures are logged or skipped, so a later step runs whether or not an earlier one
 * succeeded. Each sequence leaves an unfired run signal and the stored status "ready" for the next
 * setup.
 */
#include "corvanta-commands/commands/system/reset.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "corvanta-commands/commands/system/clearing.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/messages/purge.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/shutdown.hpp"
#include "corvanta-runtime/start/network.hpp"
#include "corvanta-runtime/voice/service.hpp"
#include "rns-runtime/lifecycle.hpp"

namespace corvanta::commands {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<nlohmann::json, AppError>;
using StatePtr = std::shared_ptr<runtime::RuntimeState>;

// In this order; schema_version and the search index stay.
constexpr std::array kWipedTables = {"messages",      "contacts",           "identities",       "settings",
                                     "connection_history", "reactions",     "games",            "app_sessions",
                                     "app_actions",   "hidden_conversations", "blocked_contacts", "identity_activity",
                                     "pending_blackholes"};

// Looks at the entry itself without following a link, so a dangling link counts as present. A
// failed lookup counts as absent.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// Removes a folder with everything in it; a missing one is no error.
void remove_folder(const fs::path& path, std::string_view warning) {
  if (!entry_exists(path)) return;
  std::error_code error;
  fs::remove_all(path, error);
  if (error) BASE_LOG(warn, kResetLogTarget, std::string(warning) + error.message());
}

// A file only: a folder of that name stays, with the warning its deletion would have given.
std::error_code remove_file(const fs::path& path) {
  std::error_code error;
  // The check is needed because fs::remove would delete an empty folder. A link to a folder is not
  // a folder here: the link is removed and its target stays.
  if (fs::symlink_status(path, error).type() == fs::file_type::directory)
    return std::make_error_code(std::errc::is_a_directory);
  // A missing file leaves the error code clear, so callers see success.
  fs::remove(path, error);
  return error;
}

// "<at least one character>.key"
bool is_key_file_name(const std::string& name) { return name.size() > 4 && name.ends_with(".key"); }

// Looks only at direct entries of the folder. "a.key" goes; ".key" stays, because its four
// characters leave no name before the suffix; "identity.enc" matches neither rule.
void remove_legacy_key_files(const fs::path& app_dir) {
  std::error_code error;
  fs::directory_iterator entries(app_dir, error);
  if (error) return;
  // Paths are gathered before anything is deleted, since whether a running directory iterator
  // notices removals is unspecified.
  std::vector<fs::path> paths;
  for (const auto& entry : entries) paths.push_back(entry.path());
  for (const auto& path : paths) {
    const std::string name = path.filename().string();
    if (is_key_file_name(name)) {
      if (auto failed = remove_file(path))
        BASE_LOG(warn, kResetLogTarget,
                 "Factory reset: failed to remove key file " + path.string() + ": " + failed.message());
    } else if (name == "identity") {
      if (auto failed = remove_file(path))
        BASE_LOG(warn, kResetLogTarget, "Factory reset: failed to remove identity file: " + failed.message());
    }
  }
}

// Takes the exclusive side of the lock, as readers may hold the shared side. Both resets call this
// after the stop: placed earlier, the stop would meet the new signal instead of the one the old
// run holds.
void put_fresh_shutdown_signal(runtime::RuntimeState& state) {
  std::unique_lock lock(state.shutdown.mutex);
  state.shutdown.value = rns::runtime::new_shutdown_signal();
}

asio::awaitable<void> factory_reset_steps(StatePtr state) {
  // Fixed before anything stops: the running instance's directory wins.
  const fs::path config_dir = runtime::rns_config_dir(*state);
  // Stays empty when the configuration folder was set from outside. That folder is then kept and
  // only its "storage" subfolder is removed further down.
  std::optional<fs::path> private_config;
  if (!state->reticulum_config_dir_overridden) private_config = state->reticulum_config_dir;

  auto voice_stop = runtime::voice::stop_voice_service(state);
  co_await std::move(voice_stop);
  state->emitter->emit("system_status", nlohmann::json{{"status", "stopping"}});
  // Waits for the transport's last save and drops the manager, so nothing of the old run
  // writes into the emptied tables or brings the routing storage back.
  auto stopping = runtime::stop_run(state);
  co_await std::move(stopping);
  // Awaited between the stop and the wipe, so the settle time has passed before the first row is
  // deleted.
  auto settle = state->timers.sleep_for(runtime::kShutdownSettleTime);
  co_await std::move(settle);

  auto wipe = [pool = state->db] { factory_reset_wipe_database(*pool); };
  auto wiping = db::run_db_task(state->blocking, std::move(wipe));
  auto wiped = co_await std::move(wiping);
  // An error here means the job itself broke off. Statements that fail inside the wipe are not
  // reported through this value.
  if (!wiped) BASE_LOG(error, kResetLogTarget, "factory_reset db wipe panicked", {"error", wiped.error()});
  // Moves the generation on once the rows are gone. Done before the wipe, a lookup in between
  // could read the old rows under the new number.
  db::bump_identity_generation();

  auto files = [app_dir = state->app_dir, private_config] { factory_reset_remove_files(app_dir, private_config); };
  auto removing = base::run_blocking(state->blocking, std::move(files));
  (void)co_await std::move(removing);
  // A separate job, because config_dir can lie outside app_dir. If the storage already went with
  // the private configuration, remove_folder finds nothing and returns.
  auto storage = [storage_dir = config_dir / "storage"] {
    remove_folder(storage_dir, "Factory reset: failed to remove RNS storage dir: ");
  };
  auto removing_storage = base::run_blocking(state->blocking, std::move(storage));
  (void)co_await std::move(removing_storage);

  runtime::clear_identity_runtime_state(*state);
  put_fresh_shutdown_signal(*state);
  // The stored status and the event differ on purpose of their readers: the process is "ready" for
  // a setup, while the page is told that the node has "stopped". No "ready" event goes out.
  runtime::set_system_status(*state, "ready");
  state->emitter->emit("system_status", nlohmann::json{{"status", "stopped"}});
}

// Whether any identity row is left; a failed count says yes, so shared files stay.
bool identity_rows_remain(db::DbPool& pool) {
  auto conn = pool.get();
  if (!conn) return true;
  auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM identities");
  if (!stmt) return true;
  auto row = stmt->step();
  if (!row || !*row) return true;
  return stmt->column_int(0).value_or(1) != 0;
}

// Only the reset identity's folder goes; the ratchets and the legacy key file go with the
// last identity row, since the other identities still need them.
void remove_reset_identity_files(db::DbPool& pool, const fs::path& storage_dir, const std::string& hash) {
  std::error_code ignored;
  // The hash is checked before it becomes part of a path: an empty one would make the path name
  // the whole "identities" folder.
  if (is_identity_hash_text(hash)) fs::remove_all(storage_dir / "identities" / hash, ignored);
  // Runs after the row's deletion was attempted. If that failed, the row still counts and the
  // shared files stay.
  if (identity_rows_remain(pool)) return;
  fs::remove_all(storage_dir / "ratchets", ignored);
  // Only a regular file is removed; a folder or link named "identity" stays.
  if (fs::symlink_status(storage_dir / "identity", ignored).type() == fs::file_type::regular)
    fs::remove(storage_dir / "identity", ignored);
}

// Two layers can fail: the outer result tells that the job broke off, the inner one that the
// database refused. Either is logged and the coroutine returns normally, so the file step still
// runs.
asio::awaitable<void> delete_identity_row(StatePtr state, std::string hash) {
  auto work = [pool = state->db, hash] { return db::delete_identity(*pool, hash, false); };
  auto pending = db::run_db_task(state->blocking, std::move(work));
  auto deleted = co_await std::move(pending);
  std::optional<std::string> error;
  if (!deleted) {
    BASE_LOG(error, kResetLogTarget, "identity_reset delete panicked", {"error", deleted.error()});
    error = "db task panicked: " + deleted.error();
  } else if (!*deleted) {
    error = deleted->error();
  }
  if (error) BASE_LOG(error, kResetLogTarget, "Failed to delete identity during reset: " + *error);
}

asio::awaitable<void> identity_reset_steps(StatePtr state) {
  auto scoping = clearing_scope(state);
  // The hash and the storage folder are both read before the stop, because the stop empties the
  // slot that storage_dir comes from.
  std::string hash = co_await std::move(scoping);
  std::optional<fs::path> storage_dir;
  {
    // The block ends before the next co_await, so this mutex is not held while the coroutine is
    // suspended.
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value) storage_dir = state->lxmf.value->app_dir;
  }
  // The run of the identity that goes ends first: its manager would go on announcing and
  // storing for it, and a later setup start would find a run it does not expect.
  auto stopping = runtime::shutdown_runtime(state);
  co_await std::move(stopping);
  put_fresh_shutdown_signal(*state);

  // Without an active identity there are no rows to delete, but the node has been stopped and the
  // file step below still runs when a folder is known.
  if (!hash.empty()) {
    auto messages = clear_messages_and_files(state, hash, "identity_reset clear_messages panicked");
    co_await std::move(messages);
    auto contacts = [pool = state->db, hash] { clear_contacts_job(*pool, hash); };
    auto clearing = db::run_db_task(state->blocking, std::move(contacts));
    auto cleared = co_await std::move(clearing);
    if (!cleared) BASE_LOG(error, kResetLogTarget, "identity_reset clear_contacts panicked", {"error", cleared.error()});
    auto deleting = delete_identity_row(state, hash);
    co_await std::move(deleting);
  }
  // Empty when no LXMF manager was loaded; no files are touched then.
  if (storage_dir) {
    auto files = [pool = state->db, dir = *storage_dir, hash] { remove_reset_identity_files(*pool, dir, hash); };
    auto removing = base::run_blocking(state->blocking, std::move(files));
    (void)co_await std::move(removing);
  }
  runtime::set_system_status(*state, "ready");
}

// The steps under the identity lifecycle lock, so that no restart or switch runs inside them;
// then "identity_reset" and the answer.
asio::awaitable<Result> run_reset(StatePtr state, asio::awaitable<void> (*steps)(StatePtr), const char* message) {
  {
    auto locking = state->identity_lifecycle_lock.lock();
    // held keeps the lock until the end of this block, across every suspension of the steps.
    auto held = co_await std::move(locking);
    auto running = steps(state);
    co_await std::move(running);
  }
  // Sent after the lock is released, so a page that reacts with a new start does not wait on this
  // reset.
  state->emitter->emit("identity_reset", nlohmann::json{{"restarting", true}});
  co_return nlohmann::json{{"message", message}};
}

}  // namespace

void factory_reset_wipe_database(db::DbPool& pool) {
  auto conn = pool.get();
  if (!conn) return;
  // The deletes are separate statements with no transaction around them, so one failing leaves the
  // others done. They come first so that the index rebuild and VACUUM work on emptied tables;
  // VACUUM would fail inside an open transaction.
  for (const char* table : kWipedTables) (void)(*conn)->exec(std::string("DELETE FROM ") + table);
  (void)(*conn)->exec("INSERT INTO messages_fts(messages_fts) VALUES('rebuild')");
  (void)(*conn)->exec("VACUUM");
  // The log still holds the pages as they were before the wipe.
  if (auto emptied = db::checkpoint_and_truncate_log(**conn); !emptied)
    BASE_LOG(warn, kResetLogTarget, "Factory reset: the database log could not be emptied",
             {"error", emptied.error().message});
}

void factory_reset_remove_files(const fs::path& app_dir, const std::optional<fs::path>& private_config_dir) {
  remove_folder(app_dir / "identities", "Factory reset: failed to remove identities dir: ");
  remove_folder(app_dir / "ratchets", "Factory reset: failed to remove ratchets dir: ");
  remove_folder(app_dir / "files", "Factory reset: failed to remove files dir: ");
  // No value means the configuration is not the application's own to delete.
  if (private_config_dir) {
    remove_folder(*private_config_dir,
                  "Factory reset: failed to remove app-private Reticulum config " + private_config_dir->string() + ": ");
  }
  remove_legacy_key_files(app_dir);
}

asio::awaitable<Result> api_factory_reset(CommandContext context) {
  BASE_LOG(debug, kResetLogTarget, "command.api_factory_reset");
  auto resetting = run_reset(context.state, factory_reset_steps, "Factory reset complete. Returning to setup...");
  co_return co_await std::move(resetting);
}

asio::awaitable<Result> api_identity_reset(CommandContext context) {
  BASE_LOG(debug, kResetLogTarget, "command.api_identity_reset");
  auto resetting = run_reset(context.state, identity_reset_steps, "Identity deleted. Returning to setup...");
  co_return co_await std::move(resetting);
}

// The two names are what callers use to reach the resets, so renaming one breaks them.
std::vector<CommandWrapper> reset_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("api_factory_reset", api_factory_reset));
  out.push_back(task_command("api_identity_reset", api_identity_reset));
  return out;
}

}  // namespace corvanta::commands
