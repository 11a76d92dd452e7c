/*
 * Builds the state shared by the whole runtime and holds the small operations that read and change
 * it under its locks. Creation reads the stored settings first, then constructs the state and
 * fills its atomic flags. Afterwards the accessors lock one member's mutex, copy or swap its value
 * and return, so callers work on their own copy once the lock is gone. Identity hashes are cached
 * against the database's identity generation, so a change of identity makes the cached entry stale
 * without an explicit reset. Unlock secrets and errors are handed out once, and a return to the
 * foreground wakes waiting tasks and restarts the proof timestamps.
 */
#include "corvanta-runtime/runtime_state.hpp"

#include <cstdlib>
#include <limits>
#include <shared_mutex>

#include "base/sync/select.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-db/settings.hpp"
#include "corvanta-db/connection/task.hpp"
#include "kibu/router/router.hpp"
#include "rns-interface/interface.hpp"

namespace corvanta::runtime {

namespace {

// Used when the setting is absent, is not a plain number or does not fit 64 bits; a stored 0 is a
// valid number and is kept.
constexpr uint64_t kDefaultAnnounceInterval = 1800;
constexpr uint8_t kDefaultPropagationStampCost = 16;

// `max` bounds what is accepted, so callers may narrow the result. With 255, a stored "256" gives
// nothing and is treated exactly like a missing key.
std::optional<uint64_t> setting_number(db::DbPool& pool, std::string_view key, uint64_t max) {
  auto text = db::get_setting(pool, key);
  if (!text) return std::nullopt;
  return parse_setting_unsigned(*text, max);
}

// An absent key gives the other key a say; a present but unparsable one is simply on.
bool notifications_setting(db::DbPool& pool) {
  // The order matters: the first key that is present decides. "0" under the native key turns
  // notifications off without the desktop key being read, and "300" does not fit the limit of 255
  // and so means on.
  for (std::string_view key : {"native_notifications_enabled", "desktop_notifications_enabled"}) {
    auto text = db::get_setting(pool, key);
    if (!text) continue;
    auto value = parse_setting_unsigned(*text, std::numeric_limits<uint8_t>::max());
    return value ? *value != 0 : true;
  }
  return true;
}

struct ConfigDir {
  std::filesystem::path path;
  bool overridden = false;
};

// A value that is not valid UTF-8 counts as unset; an empty one is a choice.
ConfigDir reticulum_config_dir_for(const std::filesystem::path& app_dir) {
  // getenv returns a pointer into the process environment; building the path copies the text, so
  // later changes to the environment do not reach it.
  const char* env = std::getenv("CORVANTA_RNS_CONFIG_DIR");
  if (env != nullptr && base::is_valid_utf8(env)) return {env, true};
  return {app_dir / "reticulum", false};
}

// "hash" is required, while "lxmf_hash" may be missing or of another type and then becomes "". So
// {"hash": "ab"} gives {"ab", ""}, and a record without a textual hash counts as no identity.
std::optional<ActiveIdentityHashes> hashes_of(const std::optional<nlohmann::json>& record) {
  if (!record || !record->is_object()) return std::nullopt;
  auto hash = record->find("hash");
  if (hash == record->end() || !hash->is_string()) return std::nullopt;
  ActiveIdentityHashes out{hash->get<std::string>(), ""};
  auto lxmf = record->find("lxmf_hash");
  if (lxmf != record->end() && lxmf->is_string()) out.lxmf_hash = lxmf->get<std::string>();
  return out;
}

// The cached answer for generation `g`, when there is one.
std::optional<std::optional<ActiveIdentityHashes>> cached_hashes(RuntimeState& state, uint64_t g) {
  std::lock_guard lock(state.active_identity_cache.mutex);
  const auto& cache = state.active_identity_cache.value;
  // The outer optional says whether the cache had an answer, the inner one whether there is an
  // identity. "No active identity" is therefore a cached answer too and does not cause another
  // query.
  if (cache && cache->generation == g) return cache->hashes;
  return std::nullopt;
}

// Generation and hashes are replaced together under the mutex, so a reader never pairs one
// generation with the hashes of another.
void store_hashes(RuntimeState& state, uint64_t g, const std::optional<ActiveIdentityHashes>& hashes) {
  std::lock_guard lock(state.active_identity_cache.mutex);
  state.active_identity_cache.value = ActiveIdentityCache{g, hashes};
}

}  // namespace

// A known hash gets its new summary in place and keeps its age. After inserting a, b and a again,
// pop_oldest still removes a.
void AnnounceCache::insert_or_assign(const std::string& hash, nlohmann::json summary) {
  if (auto found = index_.find(hash); found != index_.end()) {
    found->second->second = std::move(summary);
    return;
  }
  entries_.emplace_back(hash, std::move(summary));
  // index_ stores iterators into entries_, so the container must keep them valid while other
  // entries come and go. Every change has to update both members.
  index_.emplace(hash, std::prev(entries_.end()));
}

// The pointer leads into the cache and stays owned by it; it must not be used after the entry is
// erased, popped or cleared.
const nlohmann::json* AnnounceCache::find(const std::string& hash) const {
  auto found = index_.find(hash);
  return found == index_.end() ? nullptr : &found->second->second;
}

bool AnnounceCache::erase(const std::string& hash) {
  auto found = index_.find(hash);
  if (found == index_.end()) return false;
  // The list entry goes first because its iterator is read from the index entry, which the next
  // line destroys.
  entries_.erase(found->second);
  index_.erase(found);
  return true;
}

bool AnnounceCache::pop_oldest() {
  if (entries_.empty()) return false;
  // The key is read from the front entry itself, so the index must be updated before pop_front
  // destroys that string.
  index_.erase(entries_.front().first);
  entries_.pop_front();
  return true;
}

void AnnounceCache::clear() {
  index_.clear();
  entries_.clear();
}

// Members are initialised in the order the class declares them, not in the order written here.
// app_dir has to exist before the configuration directory is derived from it, and
// auto_announce_interval before its receiver subscribes. options.blocking and options.timers are
// dereferenced, so both must be set.
RuntimeState::RuntimeState(RuntimeStateOptions options, uint64_t announce_interval)
    : executor(std::move(options.executor)),
      blocking(*options.blocking),
      clock(std::move(options.clock)),
      timers(*options.timers),
      data_dir(options.data_dir),
      app_dir(options.data_dir / ".corvanta"),
      reticulum_config_dir(reticulum_config_dir_for(app_dir).path),
      reticulum_config_dir_overridden(reticulum_config_dir_for(app_dir).overridden),
      db(std::move(options.db)),
      emitter(std::move(options.emitter)),
      notifier(std::move(options.notifier)),
      game_router(std::make_shared<kibu::GameRouter>()),
      app_foreground(rns::iface::new_flag(true)),
      foreground_changed(base::watch<uint64_t>(0).first),
      auto_announce_interval(base::watch<uint64_t>(announce_interval).first),
      auto_announce_interval_rx(auto_announce_interval.subscribe()) {}

// Accepts digits with at most one leading "+". An empty text, a lone "+", a minus sign, a space or
// a number above `max` gives nothing; leading zeros are harmless, so "007" is 7.
std::optional<uint64_t> parse_setting_unsigned(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot overflow. With max 255 and value 25, digit 5
    // gives (255 - 5) / 10 = 25 and passes, while digit 6 gives 24 and is refused. `max` must be
    // at least 9, or the subtraction wraps.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::shared_ptr<RuntimeState> create_runtime_state(RuntimeStateOptions options) {
  // The reference is to the pool itself, not to the pointer in `options`, so it is unaffected when
  // `options` is moved into the state below.
  db::DbPool& pool = *options.db;
  // Bounding the settings to this limit makes the casts to uint8_t further down lossless.
  constexpr uint64_t kU8 = std::numeric_limits<uint8_t>::max();
  const uint64_t interval =
      setting_number(pool, "auto_announce_interval", std::numeric_limits<uint64_t>::max()).value_or(kDefaultAnnounceInterval);
  const auto usage = setting_number(pool, "announce_corvanta_usage", kU8);
  const auto enforce = setting_number(pool, "enforce_stamps", kU8);
  const auto stamp_cost = setting_number(pool, "required_stamp_cost", kU8);
  const auto hosting = setting_number(pool, "propagation_node_hosting_enabled", kU8);
  const auto pn_cost = setting_number(pool, "propagation_node_stamp_cost", kU8);
  const bool notifications = notifications_setting(pool);

  auto state = std::make_shared<RuntimeState>(std::move(options), interval);
  // Without a usable setting, announcing usage is on, while stamp enforcement and hosting are off;
  // otherwise any number but 0 means on. Relaxed stores are enough because no other thread has the
  // state yet.
  state->announce_corvanta_usage.store(usage ? *usage != 0 : true, std::memory_order_relaxed);
  state->enforce_stamps.store(enforce ? *enforce != 0 : false, std::memory_order_relaxed);
  state->required_stamp_cost.store(static_cast<uint8_t>(stamp_cost.value_or(0)), std::memory_order_relaxed);
  state->propagation_hosting_enabled.store(hosting ? *hosting != 0 : false, std::memory_order_relaxed);
  state->propagation_stamp_cost.store(static_cast<uint8_t>(pn_cost.value_or(kDefaultPropagationStampCost)),
                                      std::memory_order_relaxed);
  state->notifications_enabled.store(notifications, std::memory_order_relaxed);
  set_system_status(*state, "checking");
  return state;
}

void set_system_status(RuntimeState& state, std::string_view status) {
  std::unique_lock lock(state.system_status.mutex);
  state.system_status.value.assign(status);
}

// Returns a copy, since a reference would be read after the shared lock is released and could meet
// a concurrent assign.
std::string system_status(const RuntimeState& state) {
  std::shared_lock lock(state.system_status.mutex);
  return state.system_status.value;
}

base::ShutdownSignal current_run_shutdown(RuntimeState& state) {
  std::shared_lock lock(state.shutdown.mutex);
  return state.shutdown.value;
}

// True when the full duration passed, false when the run was shut down first. The state is taken
// by value so that the coroutine keeps it alive while suspended.
asio::awaitable<bool> sleep_within_run(std::shared_ptr<RuntimeState> state, base::MonoDuration duration) {
  const base::MonoInstant deadline = state->timers.now() + duration;
  // The signal is fetched once, so the wait belongs to the run that was current when it began. The
  // order of the two arguments fixes the meaning of the index: 0 is shutdown, 1 the deadline.
  auto first = co_await base::select(base::on_shutdown(current_run_shutdown(*state)),
                                     base::at_deadline(state->timers, deadline));
  co_return first.index() == 1;
}

// Queries on the calling thread when the cache is stale. No lock is held during the query, so two
// callers may both run it, and the later store stays in the cache.
std::optional<ActiveIdentityHashes> active_identity_hashes(RuntimeState& state) {
  const uint64_t g = db::identity_generation();
  if (auto cached = cached_hashes(state, g)) return *cached;
  auto hashes = hashes_of(db::get_active_identity(*state.db));
  store_hashes(state, g, hashes);
  return hashes;
}

asio::awaitable<std::optional<ActiveIdentityHashes>> active_identity_hashes_async(std::shared_ptr<RuntimeState> state) {
  // Read before the query: an identity change during it leaves an entry the next call redoes.
  const uint64_t g = db::identity_generation();
  if (auto cached = cached_hashes(*state, g)) co_return *cached;
  // The task captures its own handle to the pool and touches nothing else in the state; the cache
  // is updated only after the await.
  auto work = [pool = state->db] { return hashes_of(db::get_active_identity(*pool)); };
  auto done = co_await db::run_db_task(state->blocking, std::move(work));
  std::optional<ActiveIdentityHashes> hashes = done ? std::move(*done) : std::nullopt;
  store_hashes(*state, g, hashes);
  co_return hashes;
}

// Hands out a copy of the inbox so that the caller can use it without holding the lock; nothing
// means that no transport is set at this moment.
std::optional<rns::transport::TransportInbox> running_transport_inbox(RuntimeState& state) {
  std::shared_lock lock(state.rns.mutex);
  if (!state.rns.value) return std::nullopt;
  return state.rns.value->inbox;
}

// Nothing means unknown: no snapshot yet, or one without the expected shape. False means that an
// interface list exists and none of its entries is online, which includes an empty list. Malformed
// entries are skipped.
std::optional<bool> any_interface_online(const RuntimeState& state) {
  std::shared_lock lock(state.stats_snapshot.mutex);
  const auto& snapshot = state.stats_snapshot.value;
  if (!snapshot || !snapshot->is_object()) return std::nullopt;
  auto stats = snapshot->find("interface_stats");
  if (stats == snapshot->end() || !stats->is_object()) return std::nullopt;
  auto interfaces = stats->find("interfaces");
  if (interfaces == stats->end() || !interfaces->is_array()) return std::nullopt;
  for (const auto& entry : *interfaces) {
    if (!entry.is_object()) continue;
    auto online = entry.find("online");
    // The type is checked first because get<bool>() throws on a value that is not a boolean.
    if (online != entry.end() && online->is_boolean() && online->get<bool>()) return true;
  }
  return false;
}

void store_interface_stats_snapshot(RuntimeState& state, nlohmann::json snapshot) {
  // Locals are destroyed in reverse order, so declaring this ahead of the lock makes it outlive
  // the lock; readers wait for the swap, not for a large tree to be freed.
  std::optional<nlohmann::json> old;  // freed after the lock
  std::unique_lock lock(state.stats_snapshot.mutex);
  old = std::exchange(state.stats_snapshot.value, std::move(snapshot));
}

// The copied pointer keeps the sender alive for the caller even if the state drops its own, and it
// may be null.
std::shared_ptr<VoiceCommandSender> voice_service_handle(const RuntimeState& state) {
  std::lock_guard lock(state.voice.mutex);
  return state.voice.value;
}

void drop_hash_text_entry(RuntimeState& state, const base::Hash16& hash) {
  const std::string key = base::to_hex(hash);
  std::lock_guard lock(state.incoming_call_attempts.mutex);
  state.incoming_call_attempts.value.erase(key);
}

void set_locked_identity_hash(RuntimeState& state, std::optional<std::string> hash) {
  std::unique_lock lock(state.locked_identity_hash.mutex);
  state.locked_identity_hash.value = std::move(hash);
}

std::optional<std::string> get_locked_identity_hash(const RuntimeState& state) {
  std::shared_lock lock(state.locked_identity_hash.mutex);
  return state.locked_identity_hash.value;
}

// Overwrites the old secret's characters before the assignment can release them. Passing nothing
// wipes and clears the secret. Dropping the identity leaves the new secret unbound, and that field
// is guarded by this same mutex.
void set_pending_unlock_secret(RuntimeState& state, std::optional<std::string> secret) {
  std::lock_guard lock(state.pending_unlock_secret.mutex);
  if (state.pending_unlock_secret.value) base::secure_zero(*state.pending_unlock_secret.value);
  state.pending_unlock_secret.value = std::move(secret);
  state.pending_unlock_identity.reset();
}

// Ignores any binding to an identity and empties the slot, so a second call gets nothing.
std::optional<std::string> take_pending_unlock_secret(RuntimeState& state) {
  std::lock_guard lock(state.pending_unlock_secret.mutex);
  state.pending_unlock_identity.reset();
  return std::exchange(state.pending_unlock_secret.value, std::nullopt);
}

void set_pending_unlock_secret_for(RuntimeState& state, std::string secret, std::string identity_hash) {
  std::lock_guard lock(state.pending_unlock_secret.mutex);
  if (state.pending_unlock_secret.value) base::secure_zero(*state.pending_unlock_secret.value);
  state.pending_unlock_secret.value = std::move(secret);
  state.pending_unlock_identity = std::move(identity_hash);
}

std::optional<std::string> take_pending_unlock_secret_for(RuntimeState& state,
                                                          const std::optional<std::string>& identity_hash) {
  std::lock_guard lock(state.pending_unlock_secret.mutex);
  // A secret bound to "a1" is refused to a caller asking for "b2" or for no identity, and it stays
  // in place for the right one. An unbound secret goes to whoever asks first.
  if (state.pending_unlock_identity && state.pending_unlock_identity != identity_hash) return std::nullopt;
  state.pending_unlock_identity.reset();
  return std::exchange(state.pending_unlock_secret.value, std::nullopt);
}

void set_unlock_error(RuntimeState& state, std::optional<std::string> error) {
  std::lock_guard lock(state.unlock_error.mutex);
  state.unlock_error.value = std::move(error);
}

// Reading clears the error, so each one is reported once.
std::optional<std::string> take_unlock_error(RuntimeState& state) {
  std::lock_guard lock(state.unlock_error.mutex);
  return std::exchange(state.unlock_error.value, std::nullopt);
}

ForegroundChange set_app_foreground(RuntimeState& state, bool foreground) {
  // The exchange is atomic: of two threads setting the same new value, only one sees a change and
  // goes on to the steps below.
  ForegroundChange change{.previous = state.app_foreground->exchange(foreground)};
  if (change.previous == foreground) return change;
  // The counter moves on changes in both directions, while the wake-ups and timestamps below are
  // for a return to the foreground only.
  state.foreground_changed.send(state.foreground_changed.borrow() + 1);
  if (!foreground) return change;
  state.state_task_wake.notify_one();
  state.tick_wakeup.notify_one();
  const double now = state.clock->now_timestamp();
  std::lock_guard lock(state.sent_awaiting_proof.mutex);
  // Restarts each wait from now, so time in the background does not count against a message. One
  // sent at 100 with a return at 700 is afterwards treated as sent at 700.
  for (auto& [id, sent_at] : state.sent_awaiting_proof.value) sent_at = now;
  change.timers_reset = state.sent_awaiting_proof.value.size();
  return change;
}

void copy_lxmf_policy_flags(const RuntimeState& state, LxmfManager& manager) {
  const auto relaxed = std::memory_order_relaxed;
  const uint8_t stamp_cost = state.required_stamp_cost.load(relaxed);
  // A cost of 0 disables the demand even when enforcement is on. Enforcement with cost 8 gives 8;
  // either enforcement off or cost 0 gives no value.
  const bool enforced = state.enforce_stamps.load(relaxed) && stamp_cost != 0;
  // The router keeps one optional value: the cost is demanded only while enforced.
  manager.router.config.inbound_stamp_cost = enforced ? std::optional<uint8_t>(stamp_cost) : std::nullopt;
  manager.announce_capabilities = state.announce_corvanta_usage.load(relaxed);
  manager.router.config.propagation_hosting = state.propagation_hosting_enabled.load(relaxed);
  manager.router.config.propagation_stamp_cost = state.propagation_stamp_cost.load(relaxed);
  manager.router.config.second_cost = 3;
}

void refresh_hops_cache(RuntimeState& state, std::span<const rns::transport::PathTableRpcEntry> entries) {
  // The lock is held through the rebuild so that the manager cannot be replaced or removed
  // meanwhile; without a manager there is nothing to refresh.
  std::lock_guard lock(state.lxmf.mutex);
  if (state.lxmf.value) rebuild_hops_cache(*state.lxmf.value, entries);
}

}  // namespace corvanta::runtime
