#pragma once
// The one record the messenger runtime, its tasks and every interface command share. Created
// once per process by the core start, right after the database is open, and never replaced:
// a runtime restart swaps the per-run slots (instance, LXMF manager, voice, hosted node,
// shutdown signal) in place.
//
//   auto state = create_runtime_state({.data_dir = dir, .db = pool, ...});
//   set_system_status(*state, "ready");
//   if (auto ids = co_await active_identity_hashes_async(state)) use(ids->identity_hash);
//
// Every field that changes after creation has a guard of its own (a mutex, a reader-writer
// lock or an atomic), and no code holds two of them at once unless its owner says so. Atomics
// use relaxed ordering: none of them orders other memory.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/blocking_pool.hpp"
#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/sync/notify.hpp"
#include "base/sync/shutdown.hpp"
#include "base/timers.hpp"
#include "base/sync/watch.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/events.hpp"
#include "corvanta-runtime/inbound/scan_budget.hpp"
#include "corvanta-runtime/interface_turns.hpp"
#include "corvanta-runtime/lifecycle_lock.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/messaging/latest_report.hpp"
#include "corvanta-runtime/start/hooks.hpp"
#include "corvanta-runtime/voice_sender.hpp"
#include "rns-runtime/reticulum.hpp"

namespace lxmf {
struct SharedPropagationNode;
}
namespace rns::iface::ble {
class BluetoothContext;
namespace peer {
class MeshContext;
}
}  // namespace rns::iface::ble
namespace kibu {
class GameRouter;
}

namespace corvanta::runtime {

namespace voice {
struct VoiceServiceSettings;
}

// A value and the one lock that guards it.
template <typename T, typename Mutex = std::mutex>
struct Guarded {
  mutable Mutex mutex;
  T value;  // guarded by mutex
};

template <typename T>
using SharedGuarded = Guarded<T, std::shared_mutex>;

// The latest announce summary per destination hash, in the order the destinations first came.
class AnnounceCache {
 public:
  using Entry = std::pair<std::string, nlohmann::json>;

  // Replaces the summary of a known destination in place, or appends a new one.
  void insert_or_assign(const std::string& hash, nlohmann::json summary);
  const nlohmann::json* find(const std::string& hash) const;
  bool erase(const std::string& hash);
  // Drops the destination that came first; false when empty.
  bool pop_oldest();
  void clear();
  size_t size() const { return entries_.size(); }
  std::list<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::list<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The last `kKept` ids added, oldest dropped first.
class RecentIds {
 public:
  static constexpr size_t kKept = 256;
  void add(const std::string& id) {
    if (!ids.insert(id).second) return;
    order.push_back(id);
    if (order.size() > kKept) {
      ids.erase(order.front());
      order.pop_front();
    }
  }
  bool contains(const std::string& id) const { return ids.contains(id); }

 private:
  std::deque<std::string> order;
  std::unordered_set<std::string> ids;
};

// The active identity's hashes as lower-case hex; `lxmf_hash` is empty when not stored.
struct ActiveIdentityHashes {
  std::string identity_hash;
  std::string lxmf_hash;
  bool operator==(const ActiveIdentityHashes&) const = default;
};

// `hashes` as computed while the identity generation was `generation`; absent hashes mean
// there was no usable active identity.
struct ActiveIdentityCache {
  uint64_t generation = 0;
  std::optional<ActiveIdentityHashes> hashes;
};

// A game action awaiting its delivery, by message id.
struct PendingGameAction {
  std::string session_id;
  std::string identity_id;
  std::string contact_hash;
  std::string detail;
  double queued_at = 0;  // wall-clock seconds; the tick task drops entries an hour old
  // While the sending command still writes the session, the message's steps wait here in
  // order: applied earlier, the command's own write would cover them.
  bool held = false;
  std::vector<std::string> held_steps;
};

// Incoming calls of one caller refused as not from a contact, for the voice service's spam guard.
struct CallAttempts {
  uint32_t count = 0;  // saturating
  base::MonoInstant last_attempt{};
};

// Failed syncs with one Offline Inbox node counted within a 30-minute window.
struct RelayFailureWindow {
  uint32_t count = 0;
  base::MonoInstant last_failure{};
  // The start of the failed transfer counted last: a client stays Failed until its next
  // transfer starts, and every look at it must not count it again.
  std::optional<base::MonoInstant> counted_transfer;
};

using HashSet = std::unordered_set<base::Hash16, base::ArrayHash>;

// What the core start hands to create_runtime_state.
struct RuntimeStateOptions {
  std::filesystem::path data_dir;
  std::shared_ptr<db::DbPool> db;
  std::shared_ptr<EventEmitter> emitter;
  std::shared_ptr<DesktopNotifier> notifier;
  // The task runtime (detached tasks start here) and its blocking pool (database work).
  asio::any_io_executor executor;
  base::BlockingPool* blocking = nullptr;  // outlives the state
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
  base::TimerSource* timers = &base::steady_timers();  // outlives the state
};

struct RuntimeState {
  explicit RuntimeState(RuntimeStateOptions options, uint64_t announce_interval);
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  // Where the runtime runs and how it tells time; fixed for the state's life.
  const asio::any_io_executor executor;
  base::BlockingPool& blocking;
  const std::shared_ptr<const base::Clock> clock;
  base::TimerSource& timers;

  // Fixed at creation.
  const std::filesystem::path data_dir;
  const std::filesystem::path app_dir;               // data_dir/.corvanta
  const std::filesystem::path reticulum_config_dir;  // CORVANTA_RNS_CONFIG_DIR, else app_dir/reticulum
  const bool reticulum_config_dir_overridden;        // it came from the environment
  const std::shared_ptr<db::DbPool> db;
  const std::shared_ptr<EventEmitter> emitter;
  const std::shared_ptr<DesktopNotifier> notifier;
  // Set by the core start before the first run.
  Guarded<StartHooks> start_hooks;

  SharedGuarded<std::string> system_status{.value = "starting"};
  static constexpr uint64_t event_log_capacity = 200;
  Guarded<std::deque<nlohmann::json>> event_log;  // oldest first, at most event_log_capacity
  SharedGuarded<AnnounceCache> announce_cache;
  Guarded<std::vector<nlohmann::json>> alerts;

  // Per-run slots, filled by the runtime start and emptied by its shutdown.
  SharedGuarded<std::optional<rns::runtime::ReticulumInstance>> rns;
  Guarded<std::optional<LxmfManager>> lxmf;  // also the LXMF router's lock
  Guarded<ScanBudget> ratchet_scan_budget;   // the inbound packets' key tries, per interface
  Guarded<std::shared_ptr<VoiceCommandSender>> voice;
  // Starts and stops of the voice service take turns, so that two starts never both register
  // the telephony destination.
  LifecycleLock voice_service_lock;
  Guarded<std::shared_ptr<const voice::VoiceServiceSettings>> voice_settings;  // null: the defaults
  Guarded<std::shared_ptr<lxmf::SharedPropagationNode>> propagation_node;
  SharedGuarded<base::ShutdownSignal> shutdown;
  // The run started without network (degraded): its manager is loaded but nothing could ever
  // carry a message, so the send commands refuse at once rather than queue for ever.
  std::atomic<bool> started_without_network{false};

  // Keyed by the caller's identity hash in lower-case hex.
  Guarded<std::unordered_map<std::string, CallAttempts>> incoming_call_attempts;
  // When the map above was last swept of entries past their window; guarded by its mutex.
  std::optional<base::MonoInstant> incoming_call_attempts_swept;
  Guarded<HashSet> known_path_destinations;
  // The game applications, registered once by the core start; the router has its own lock.
  const std::shared_ptr<kibu::GameRouter> game_router;
  Guarded<std::unordered_map<std::string, double>> sent_awaiting_proof;  // message id -> send time
  Guarded<HashSet> seen_announce_destinations;
  Guarded<std::unordered_map<std::string, std::string>> client_msg_ids;
  // Outbound messages the user cancelled lately: a step the tick took just before the cancel
  // is dropped, not shown after it.
  Guarded<RecentIds> cancelled_sends;
  // Each outbound message's last step the tick reported, until a final one: a message waiting
  // on a busy link is walked again on every tick, and its row and the page hear of it once.
  Guarded<std::unordered_map<std::string, std::string>> reported_steps;
  Guarded<std::unordered_map<std::string, PendingGameAction>> pending_game_actions;

  const rns::runtime::SharedFlag app_foreground;
  // Counts foreground changes; every waiter of changed() wakes on each one.
  base::WatchSender<uint64_t> foreground_changed;

  SharedGuarded<std::optional<nlohmann::json>> stats_snapshot;
  SharedGuarded<std::optional<nlohmann::json>> hub_interfaces_snapshot;
  const base::Notify tick_wakeup;
  const base::Notify state_task_wake;
  Guarded<std::map<std::string, nlohmann::json>> discovered_propagation_nodes;
  SharedGuarded<std::string> network_log_level{.value = "standard"};
  // Seconds between periodic announces, 0 = off; both halves kept.
  base::WatchSender<uint64_t> auto_announce_interval;
  base::WatchReceiver<uint64_t> auto_announce_interval_rx;
  Guarded<std::map<std::string, std::string>> ble_peers;
  Guarded<HashSet> first_send_announce_targets;
  Guarded<std::unordered_map<std::string, base::MonoInstant>> interface_restart_marks;
  Guarded<std::unordered_map<base::Hash16, RelayFailureWindow, base::ArrayHash>> relay_failure_windows;
  Guarded<std::optional<std::string>> pending_unlock_secret;
  // The identity the pending secret is meant for; none: whichever protected identity starts.
  std::optional<std::string> pending_unlock_identity;  // guarded by pending_unlock_secret.mutex
  SharedGuarded<std::optional<std::string>> locked_identity_hash;
  Guarded<std::optional<std::string>> unlock_error;
  Guarded<std::optional<ActiveIdentityCache>> active_identity_cache;

  // Held across the whole shutdown and restart of an auto-lock, unlock or activation.
  LifecycleLock identity_lifecycle_lock;
  // Held across a whole setup completion, so that two at once create one identity.
  LifecycleLock setup_lock;
  // A start outside the identity lifecycle (the application's, the setup restart) is running;
  // taken by exchange so that only one goes.
  std::atomic<bool> start_in_flight{false};
  // The run's tasks were spawned and its shutdown has not begun.
  std::atomic<bool> run_active{false};
  std::atomic<uint64_t> runtime_generation{0};
  std::atomic<uint64_t> shutdown_count{0};
  std::atomic<uint64_t> ble_peer_interface_id{0};
  // Connected Bluetooth Peer links, an identity counted once; kept by the peer event relay.
  std::atomic<uint64_t> ble_peer_count{0};
  // The Bluetooth side this state drives: the RNode radios' and the mesh's shared state. Set
  // by the core start before any task runs (the program's own when none is given); both
  // outlive the state.
  Guarded<rns::iface::ble::BluetoothContext*> bluetooth{.value = nullptr};
  Guarded<rns::iface::ble::peer::MeshContext*> mesh{.value = nullptr};
  // Serialises the Bluetooth Peer's switch-on with its teardown.
  LifecycleLock ble_peer_operation_lock;
  // The Bluetooth side's stop of the Bluetooth Peer interface; empty until that side exists.
  Guarded<std::function<asio::awaitable<void>()>> ble_peer_stop;
  std::atomic<uint64_t> last_delivery_announce_ms{0};
  SharedGuarded<std::optional<base::Hash16>> auto_active_node;
  std::atomic<uint64_t> pn_parse_failures{0};
  Guarded<std::optional<base::MonoInstant>> first_send_announce_at;
  Guarded<std::optional<base::MonoInstant>> relay_check_at;
  // The last user-requested Offline Inbox refresh, and the last periodic static-node probe.
  Guarded<std::optional<base::MonoInstant>> last_refresh_at;
  Guarded<std::optional<base::MonoInstant>> last_auto_probe_at;
  std::mutex config_write_lock;
  // The background work of interface commands, in turns per interface name.
  InterfaceTurns interface_turns;
  std::atomic<bool> path_table_seeded{false};
  std::atomic<bool> announces_seeded{false};
  std::atomic<bool> network_log_enabled{false};

  // Settings-derived policy, changed afterwards only by their commands.
  std::atomic<bool> announce_corvanta_usage{true};
  std::atomic<bool> enforce_stamps{false};
  std::atomic<uint8_t> required_stamp_cost{0};
  std::atomic<bool> propagation_hosting_enabled{false};
  std::atomic<uint8_t> propagation_stamp_cost{16};
  std::atomic<bool> conversations_update_pending{false};
  // Orders the pushed conversation list and unread count: a stale read never lands last.
  LatestReport conversations_report;
  LatestReport unread_report;
  std::atomic<bool> notifications_enabled{true};
};

// Parses a stored setting: decimal digits with an optional leading "+", at most `max`.
std::optional<uint64_t> parse_setting_unsigned(std::string_view text, uint64_t max);

// Reads the settings from the pool (on the calling thread: call it off the runtime's workers),
// builds the record and sets its status to "checking" before anyone else sees it.
std::shared_ptr<RuntimeState> create_runtime_state(RuntimeStateOptions options);

void set_system_status(RuntimeState& state, std::string_view status);
std::string system_status(const RuntimeState& state);

// The shutdown signal of the run now going; a restart puts a fresh one in its place.
base::ShutdownSignal current_run_shutdown(RuntimeState& state);
// Waits `duration` of the state's time unless the current run's shutdown comes first, so that a
// delayed step never holds an exit up. True when the time passed. Await it on a strand.
asio::awaitable<bool> sleep_within_run(std::shared_ptr<RuntimeState> state, base::MonoDuration duration);

// The active identity's hashes, from the cache while the identity generation holds, else from
// the database (on the calling thread: for blocking callers). Failures read as nothing and are
// cached like any answer.
std::optional<ActiveIdentityHashes> active_identity_hashes(RuntimeState& state);
// The same for asynchronous callers: a cache miss queries on the blocking pool.
asio::awaitable<std::optional<ActiveIdentityHashes>> active_identity_hashes_async(std::shared_ptr<RuntimeState> state);

// The running instance's transport inbox; nothing while no instance runs.
std::optional<rns::transport::TransportInbox> running_transport_inbox(RuntimeState& state);

// Whether the last statistics snapshot has an interface online: yes, no, or nothing when there
// is no snapshot or it does not have the expected shape.
std::optional<bool> any_interface_online(const RuntimeState& state);
void store_interface_stats_snapshot(RuntimeState& state, nlohmann::json snapshot);

// The voice service's command end while it runs, else null.
std::shared_ptr<VoiceCommandSender> voice_service_handle(const RuntimeState& state);
// Forgets the refused calls counted for that caller identity; none counted is no error.
void drop_hash_text_entry(RuntimeState& state, const base::Hash16& hash);

void set_locked_identity_hash(RuntimeState& state, std::optional<std::string> hash);
// The hash of the identity that waits for its passcode or PIN; nothing when none waits.
std::optional<std::string> get_locked_identity_hash(const RuntimeState& state);
void set_pending_unlock_secret(RuntimeState& state, std::optional<std::string> secret);
std::optional<std::string> take_pending_unlock_secret(RuntimeState& state);
// A secret only the start of `identity_hash` may take: a PIN tried on another key spends one of
// that key's tries.
void set_pending_unlock_secret_for(RuntimeState& state, std::string secret, std::string identity_hash);
// The pending secret when it is meant for `identity_hash` or for any identity; one meant for
// another identity stays pending.
std::optional<std::string> take_pending_unlock_secret_for(RuntimeState& state,
                                                          const std::optional<std::string>& identity_hash);
void set_unlock_error(RuntimeState& state, std::optional<std::string> error);
std::optional<std::string> take_unlock_error(RuntimeState& state);

// Writes the runtime's stamp, capability and hosting policy into the manager the caller holds.
void copy_lxmf_policy_flags(const RuntimeState& state, LxmfManager& manager);
// Rebuilds the running manager's hop caches from a path table (under the `lxmf` lock); nothing
// without a manager.
void refresh_hops_cache(RuntimeState& state, std::span<const rns::transport::PathTableRpcEntry> entries);

// What one foreground mark changed: the flag before it, and how many proof waits restarted.
struct ForegroundChange {
  bool previous = true;
  size_t timers_reset = 0;
};

// Records whether the interface is in the foreground. On a change it wakes every waiter of
// foreground_changed; on a change to the foreground it also wakes the state and tick tasks once
// and restarts the proof wait of every sent message from now.
ForegroundChange set_app_foreground(RuntimeState& state, bool foreground);

}  // namespace corvanta::runtime
