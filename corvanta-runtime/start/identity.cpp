/*
 * Decides how far a start gets with the identity on disk and, when it loads, prepares its LXMF
 * manager. start_identity checks the files and the active database row, then the unlock secret,
 * and ends early with a status for setup or locked. Loading and database work run as tasks on the
 * blocking pool, while the coroutine keeps the manager as a local value until its names, flags and
 * outbox are set. Only then does the manager enter the shared slot, after which the conversations
 * are sent out and the auto-lock timer may start.
 */
#include "corvanta-runtime/start/identity.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-db/settings.hpp"
#include "corvanta-db/schema/startup_repairs.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/contacts_payload.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/outbox.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/messaging/conversations.hpp"
#include "corvanta-runtime/propagation/node_state.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/shutdown.hpp"

namespace corvanta::runtime {
namespace {

namespace fs = std::filesystem;

// A symbolic link counts as present even when its target is missing, because the link itself is
// examined. An error in the lookup counts as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The first directory of `identities` (in directory order) for which `probe` holds.
template <typename Probe>
bool any_identity_dir(const fs::path& identities, Probe probe) {
  // Error codes take the place of exceptions, so a missing folder or a failure while listing gives
  // false unless an earlier entry matched.
  std::error_code ec;
  if (!fs::is_directory(identities, ec)) return false;
  for (fs::directory_iterator it(identities, ec), end; !ec && it != end; it.increment(ec))
    if (probe(it->path())) return true;
  return false;
}

// Reads a string from an optional database row. A missing row, a missing key and a JSON null or
// number all give nullopt, so callers need a single check.
std::optional<std::string> text_member(const std::optional<nlohmann::json>& row, const char* key) {
  if (!row || !row->is_object()) return std::nullopt;
  auto it = row->find(key);
  if (it == row->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The protection kind from the files of the identity's folder.
std::optional<std::string> protection_kind(const fs::path& dir) {
  // The hardware file is tested first, so a folder holding both files counts as "hardware".
  if (entry_exists(dir / "identity.hwid")) return "hardware";
  if (entry_exists(dir / "identity.enc")) return "passcode";
  return std::nullopt;
}

IdentityPhaseEnd db_task_failed() {
  BASE_LOG(error, kRuntimeLogTarget, "db task panicked");
  return IdentityPhaseEnd::Stopped;
}

struct Bookkeeping {
  std::string display_name;
  std::string status;
  std::vector<OutboxEntry> resumable;
};

}  // namespace

bool has_identity_material(const fs::path& dir) {
  for (const char* name : {"identity", "identity.enc", "identity.hwid"})
    if (entry_exists(dir / name)) return true;
  return false;
}

void store_identity_session(RuntimeState& state, LxmfManager manager) {
  // Declared outside the locked block so that the old manager is destroyed after the mutex is
  // released and its teardown does not hold up other users of the slot.
  std::optional<LxmfManager> previous;
  {
    std::lock_guard lock(state.lxmf.mutex);
    previous = std::exchange(state.lxmf.value, std::move(manager));
  }
}

asio::awaitable<IdentityPhaseEnd> start_identity(fs::path data_dir, std::shared_ptr<RuntimeState> state) {
  seed_static_propagation_nodes(*state);
  const fs::path app_dir = data_dir / ".corvanta";
  const fs::path identities = app_dir / "identities";
  // Material may lie directly in .corvanta or in a folder below identities; setup mode starts only
  // when neither place has any.
  if (!has_identity_material(app_dir) && !any_identity_dir(identities, has_identity_material)) {
    BASE_LOG(info, kRuntimeLogTarget, "No identity found — starting in setup mode");
    set_system_status(*state, "ready");
    co_return IdentityPhaseEnd::Stopped;
  }
  set_system_status(*state, "lxmf");
  auto pool = state->db;
  auto read_row = [pool] { return db::get_active_identity(*pool); };
  auto row = co_await db::run_db_task(state->blocking, read_row);
  if (!row) co_return db_task_failed();
  const auto active = text_member(*row, "hash");
  if (!active) {
    // Without an active row there is no hash to name the folder of a protected identity, so only a
    // plain "identity" file lets the start go on. With just identities/ab/identity.enc on disk,
    // for example, this returns to setup.
    const auto plain = [](const fs::path& dir) { return entry_exists(dir / "identity"); };
    if (!plain(app_dir) && !any_identity_dir(identities, plain)) {
      BASE_LOG(warn, kRuntimeLogTarget, "Identity material exists without an active identity row; returning to setup");
      set_system_status(*state, "ready");
      co_return IdentityPhaseEnd::Stopped;
    }
  }
  auto secret = take_pending_unlock_secret_for(*state, active);
  // No active hash means no kind, and the identity is then handled as unprotected.
  const auto kind = active ? protection_kind(identities / *active) : std::nullopt;
  if (kind && !secret) {
    BASE_LOG(info, kRuntimeLogTarget, "identity locked — awaiting unlock secret", {"hash", *active}, {"kind", *kind});
    set_locked_identity_hash(*state, *active);
    set_system_status(*state, "hw_locked");
    state->emitter->emit("hardware_locked",
                         nlohmann::json{{"hash", *active}, {"kind", *kind}, {"reason", "secret_required"}});
    co_return IdentityPhaseEnd::Stopped;
  }

  IdentityUnlockers unlockers;
  {
    std::lock_guard lock(state->start_hooks.mutex);
    // A copy of its own, so the callback set below does not change the shared hooks and the mutex
    // is free during the load.
    unlockers = state->start_hooks.value.unlockers;
  }
  // The identity stays unlocked (it locks on its timeout only), but the person learns that
  // what needs the key fails now. Weak: the identity's signer holds this.
  unlockers.on_key_presence = [weak = std::weak_ptr<RuntimeState>(state)](const std::string& hash, bool present) {
    auto held = weak.lock();
    if (!held) return;
    if (present) {
      BASE_LOG(info, kRuntimeLogTarget, "security key answers again", {"hash", hash});
      held->emitter->emit("hardware_key_returned", nlohmann::json{{"hash", hash}});
      return;
    }
    BASE_LOG(warn, kRuntimeLogTarget, "security key removed while its identity is unlocked", {"hash", hash});
    held->emitter->emit("hardware_key_removed", nlohmann::json{{"hash", hash}});
  };
  // The secret is moved in and then out again, which is why the lambda is mutable and must run
  // only once.
  auto load = [data_dir, active, secret = std::move(secret), unlockers, clock = state->clock]() mutable {
    return load_identity_and_lxmf_state(data_dir, active, std::move(secret), unlockers, clock);
  };
  auto loaded = co_await db::run_db_task(state->blocking, std::move(load));
  if (!loaded) co_return db_task_failed();
  if (!*loaded) {
    const std::string error = loaded->error().text;
    BASE_LOG(error, kRuntimeLogTarget, "Failed to initialize LXMF: " + error);
    // An unprotected identity has no locked state to return to, so the caller is told LoadFailed.
    // A protected one goes back to locked, with the load error as the reason in the event.
    if (!kind) co_return IdentityPhaseEnd::LoadFailed;
    set_unlock_error(*state, error);
    set_locked_identity_hash(*state, *active);
    set_system_status(*state, "hw_locked");
    state->emitter->emit("hardware_locked", nlohmann::json{{"hash", *active}, {"kind", *kind}, {"reason", error}});
    co_return IdentityPhaseEnd::Stopped;
  }
  LxmfManager manager = std::move(**loaded);
  // The load succeeded, so what an earlier locked state or failed unlock left behind is cleared.
  set_locked_identity_hash(*state, std::nullopt);
  set_unlock_error(*state, std::nullopt);
  // The manager is still local, so leaving here drops it before other code can reach the wrong
  // identity through the slot.
  if (active && *active != manager.identity_hash_hex) {
    BASE_LOG(error, kRuntimeLogTarget, "loaded LXMF identity does not match active identity",
             {"loaded", manager.identity_hash_hex}, {"active", *active});
    set_system_status(*state, "error");
    co_return IdentityPhaseEnd::Stopped;
  }

  const std::string identity_hash = manager.identity_hash_hex;
  const std::string lxmf_hash = manager.lxmf_hash_hex;
  // Covers a plain identity that loaded without an active row: its hashes are known only now, so
  // the row is created and made active here. An existing active row is left untouched. A returned
  // text is an error; nullopt means success.
  auto ensure_row = [pool, identity_hash, lxmf_hash] {
    if (db::get_active_identity(*pool)) return std::optional<std::string>();
    db::upsert_identity(*pool, identity_hash, lxmf_hash, "", default_identity_display_name(lxmf_hash));
    auto set = db::set_active_identity(*pool, identity_hash);
    return set ? std::optional<std::string>() : std::optional<std::string>(set.error());
  };
  auto ensured = co_await db::run_db_task(state->blocking, ensure_row);
  if (!ensured) co_return db_task_failed();
  if (*ensured) BASE_LOG(error, kRuntimeLogTarget, "Failed to set active identity: " + **ensured);

  // Read again because the task above may have just created the row.
  auto names = co_await db::run_db_task(state->blocking, read_row);
  if (!names) co_return db_task_failed();
  if (auto name = text_member(*names, "display_name")) set_lxmf_display_name(manager, *name);
  if (auto status = text_member(*names, "status")) set_identity_status_text(manager, *status);
  copy_lxmf_policy_flags(*state, manager);
  // Messages in transit at the last stop are sent again; only what has run out of time fails.
  auto repair = [pool, identity_hash, lxmf_dir = manager.lxmf_dir, own = manager.delivery_destination_hash,
                 now = manager.clock->now_timestamp()] {
    db::adopt_orphan_rows(*pool, identity_hash);
    auto resumable = take_resumable_sends(*pool, identity_hash, lxmf_dir, own, now);
    auto row = db::get_active_identity(*pool);
    return Bookkeeping{text_member(row, "display_name").value_or(""), text_member(row, "status").value_or(""),
                       std::move(resumable)};
  };
  auto kept = co_await db::run_db_task(state->blocking, repair);
  if (!kept) co_return db_task_failed();
  // The ids that come back were not taken up again, so their rows are set to failed below.
  const auto refused = resume_outbox(manager, std::move(kept->resumable));
  if (!refused.empty()) {
    auto fail = [pool, identity_hash, refused] {
      for (const auto& id : refused) (void)db::update_outbound_state(*pool, id, identity_hash, "failed", std::nullopt);
    };
    if (!co_await db::run_db_task(state->blocking, fail)) co_return db_task_failed();
  }
  state->emitter->emit("lxmf_identity", nlohmann::json{{"hash", lxmf_hash},
                                                       {"identity_hash", identity_hash},
                                                       {"display_name", kept->display_name},
                                                       {"status", kept->status}});

  if (auto hashes = co_await active_identity_hashes_async(state)) {
    auto read_contacts = [pool, id = hashes->identity_hash] { return db::get_contacts(*pool, id); };
    auto contacts = co_await db::run_db_task(state->blocking, read_contacts);
    if (!contacts) co_return db_task_failed();
    state->emitter->emit("contacts_update", contacts_update_payload(*contacts));
  }
  // From here other code can reach the manager through the slot, under its mutex; the local one is
  // moved from and must not be used any more.
  store_identity_session(*state, std::move(manager));

  if (auto conversations = co_await build_conversations_payload(state)) {
    state->emitter->emit("conversations_update", std::move(*conversations));
  } else {
    BASE_LOG(warn, kRuntimeLogTarget, "conversations pre-warm failed; tab will fetch on demand");
  }
  BASE_LOG(info, kRuntimeLogTarget, "LXMF manager initialized");

  if (kind) {
    auto read_timeout = [pool] { return db::get_setting(*pool, "hardware_session_timeout"); };
    auto setting = co_await db::run_db_task(state->blocking, read_timeout);
    if (!setting) co_return db_task_failed();
    // A missing setting, one that does not parse and 0 all leave the timer off; "900" makes it
    // wait 900 seconds.
    const auto seconds = *setting ? parse_setting_unsigned(**setting, UINT64_MAX) : std::nullopt;
    if (seconds && *seconds != 0) {
      // The count ties the timer to this run. If it is 3 now and a stop raises it to 4, the timer
      // sees the difference when it wakes and leaves the next session alone.
      const uint64_t run = state->shutdown_count.load(std::memory_order_relaxed);
      base::spawn(state->executor, hardware_auto_lock_task(*seconds, run, state), "hardware auto-lock");
    }
  }
  co_return IdentityPhaseEnd::Loaded;
}

}  // namespace corvanta::runtime
