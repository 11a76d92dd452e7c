#pragma once
// What the transport actor owns (TransportState) and the records of its tables. Private to
// the actor, its handlers and their tests: the layers above reach the actor through its inbox
// (rns-transport/commands.hpp) and TransportClient (rns-transport/transport_client.hpp).
//
// Only the actor task touches a TransportState. The exceptions are the shared items, named
// where they are declared: `active`, the in-flight guards (one of them in `announce_cache`),
// `blackholed_identities`, and the counters and flags inside interface handles.
//
// Registry order: `interfaces` is a std::map, so "every registered interface, in registry
// order" means ascending interface id, the same on every run.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "base/flat_table.hpp"
#include "base/memory/node_pool.hpp"
#include "base/sync/oneshot.hpp"
#include "rns-transport/actor/announce_cache.hpp"
#include "rns-transport/actor/destination_budget.hpp"
#include "rns-transport/actor/maintenance_progress.hpp"
#include "rns-transport/actor/packet_hashlist.hpp"
#include "rns-transport/actor/receipt_table.hpp"
#include "rns-transport/actor/reverse_table.hpp"
#include "rns-transport/blackholed_identities.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/events.hpp"
#include "rns-transport/interface_handle.hpp"
#include "rns-transport/rate_limit.hpp"

namespace rns::transport {

using RandomBlob = std::array<uint8_t, 10>;  // random hash of an announce

inline constexpr size_t kMaxRandomBlobs = 64;
inline constexpr size_t kMaxRediscoveryRequests = 32;
inline constexpr size_t kSignalCacheCapacity = 512;
inline constexpr double kDefaultPathLifetime = 604'800.0;  // seconds
inline constexpr double kTunnelLifetime = 28'800.0;       // seconds
inline constexpr uint8_t kMaxHops = 128;  // packets at or above are dropped

// ---- Routing tables ----

// How to reach a destination: learnt from its announce.
struct PathEntry {
  std::vector<RandomBlob> random_blobs;  // oldest first, at most 64
  double timestamp = 0.0;                // Unix seconds when written
  double expires = 0.0;                  // Unix seconds after which the path is dead
  uint64_t interface_id = 0;             // the interface the announce arrived on
  std::optional<Hash16> next_hop;        // transport id of the relaying node
  std::optional<Hash32> packet_hash;     // of the announce that made the entry
  uint8_t hops = 0;
  // Unix seconds it last carried traffic, served a link or answered a path request; not saved.
  double last_used = 0.0;
};

// The path table: paths by destination, and the destination of each announce packet hash
// (what a cache request names). The index follows every insert, replacement and removal; an
// entry's `packet_hash` changes only through insert_or_assign.
class PathTable {
 public:
  using Map = std::unordered_map<Hash16, PathEntry, base::ArrayHash>;
  using key_type = Map::key_type;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;
  using local_iterator = Map::local_iterator;
  using const_local_iterator = Map::const_local_iterator;

  iterator begin() { return paths_.begin(); }
  iterator end() { return paths_.end(); }
  const_iterator begin() const { return paths_.begin(); }
  const_iterator end() const { return paths_.end(); }
  iterator find(const Hash16& destination) { return paths_.find(destination); }
  const_iterator find(const Hash16& destination) const { return paths_.find(destination); }
  PathEntry& at(const Hash16& destination) { return paths_.at(destination); }
  const PathEntry& at(const Hash16& destination) const { return paths_.at(destination); }
  bool contains(const Hash16& destination) const { return paths_.contains(destination); }
  size_t size() const { return paths_.size(); }
  bool empty() const { return paths_.empty(); }
  // Bucket access, for walks that spread over several passes.
  size_t bucket_count() const { return paths_.bucket_count(); }
  local_iterator begin(size_t bucket) { return paths_.begin(bucket); }
  local_iterator end(size_t bucket) { return paths_.end(bucket); }
  const_local_iterator begin(size_t bucket) const { return paths_.begin(bucket); }
  const_local_iterator end(size_t bucket) const { return paths_.end(bucket); }

  std::pair<iterator, bool> insert_or_assign(const Hash16& destination, PathEntry entry);
  size_t erase(const Hash16& destination);
  // Removes every entry for which pred(const Map::value_type&) holds; how many.
  template <typename Pred>
  size_t erase_if(Pred pred) {
    return std::erase_if(paths_, [&](const Map::value_type& kv) {
      if (!pred(kv)) return false;
      unindex(kv.first, kv.second);
      return true;
    });
  }
  void clear();

  // The entry, expired or not, made by the announce with `packet_hash`; nullptr when none is.
  const Map::value_type* find_by_packet_hash(const Hash32& packet_hash) const;

 private:
  void unindex(const Hash16& destination, const PathEntry& entry);

  Map paths_;
  std::unordered_map<Hash32, Hash16, base::ArrayHash> by_packet_hash_;
};

// Value of `path_states`.
inline constexpr uint8_t kPathStateUnresponsive = 1;

// An announce waiting to be rebroadcast (or a path response waiting to be sent).
struct AnnounceEntry {
  std::optional<uint64_t> attached_interface;  // path responses: the asking interface
  std::optional<uint64_t> received_on;
  base::Bytes packet;
  double timestamp = 0.0;
  double retransmit_at = 0.0;
  Hash16 received_from{};  // relaying transport id, or the destination for a direct announce
  uint32_t local_rebroadcasts = 0;
  bool block_rebroadcasts = false;
  uint8_t retries = 0;
  uint8_t hops = 0;
};

// A path response waiting behind the one in the announce table, with the source of the
// interface that asked (source_key.hpp).
struct WaitingPathAnswer {
  AnnounceEntry entry;
  std::string source;
};

// What path responses set aside for one destination (path_answers.hpp).
struct HeldAnnounces {
  std::deque<WaitingPathAnswer> answers;  // first come, first out; each asking interface once
  std::optional<AnnounceEntry> displaced;  // the rebroadcast a response took the place of
};

// The in-memory announce cache entry of a destination.
struct KnownDestination {
  Hash16 destination_hash{};
  uint8_t hops = 0;
  std::optional<base::ByteVec> app_data;
  double timestamp = 0.0;  // Unix seconds last heard
  std::optional<PublicKey> public_key;
  std::optional<Key32> ratchet;
  std::optional<Hash32> packet_hash;
  bool retained = false;
  NameHash name_hash{};
  bool is_path_response = false;
  std::optional<double> last_used;
};

// A link relayed (or registered) by this node.
struct LinkEntry {
  Hash16 destination_hash{};
  double timestamp = 0.0;
  uint64_t outbound_interface = 0;  // towards the destination
  double proof_deadline = 0.0;
  uint64_t receiving_interface = 0;  // towards the initiator
  uint8_t remaining_hops = 0;
  uint8_t taken_hops = 0;
  std::optional<Hash16> next_hop;
  bool validated = false;
};

// A forwarded packet's reverse entry is keyed by its truncated hash: the destination its proof
// will carry.
inline Hash16 reverse_key(const Hash32& packet_hash) {
  Hash16 key;
  std::copy_n(packet_hash.begin(), key.size(), key.begin());
  return key;
}

// The path-table fields of a path learnt through a tunnel.
struct TunnelPath {
  Hash16 destination_hash{};
  std::vector<RandomBlob> random_blobs;
  double timestamp = 0.0;
  double expires = 0.0;
  std::optional<Hash16> next_hop;
  std::optional<Hash32> packet_hash;
  uint8_t hops = 0;
};

struct TunnelEntry {
  Hash32 tunnel_id{};
  uint64_t interface_id = 0;  // 0: the interface has gone
  std::unordered_map<Hash16, TunnelPath, base::ArrayHash> paths;
  double expires = 0.0;
  // The synthesising neighbour: its key and the interface it was heard on. Absent for a
  // tunnel loaded from the routing files.
  std::optional<PublicKey> neighbour_key;
  uint64_t neighbour_interface = 0;
};


struct BlackholeEntry {
  double created = 0.0;
  std::optional<double> ttl;  // seconds; absent = permanent
  BlackholeReason reason = BlackholeReason::Manual;
  std::optional<std::string> reason_label;
  std::optional<Hash16> source;  // the node that published the entry; absent for our own
};

struct RediscoveryRequest {
  std::optional<uint64_t> blocked_interface;
  Hash16 destination{};
};

// ---- Persisted records waiting for their interface ----

struct PersistedPathEntry {
  base::ByteVec destination_hash;  // 16 bytes when valid
  double timestamp = 0.0;
  std::optional<base::ByteVec> next_hop;  // 16 bytes when valid
  uint8_t hops = 0;
  double expires = 0.0;
  std::vector<base::ByteVec> random_blobs;  // the 10-byte ones are valid
  uint64_t interface_id = 0;
  std::optional<std::string> interface_name;
  std::optional<base::ByteVec> interface_hash;  // SHA-256 of the name, 32 bytes when valid
  std::optional<base::ByteVec> packet_hash;     // 32 bytes when valid
};

struct PersistedTunnelPath {
  base::ByteVec destination_hash;
  std::optional<base::ByteVec> next_hop;
  uint8_t hops = 0;
  double expires = 0.0;
  double timestamp = 0.0;
  std::vector<base::ByteVec> random_blobs;
  std::optional<base::ByteVec> packet_hash;
};

struct PersistedTunnelEntry {
  base::ByteVec tunnel_id;  // 32 bytes when valid
  uint64_t interface_id = 0;
  double expires = 0.0;
  std::vector<PersistedTunnelPath> paths;
  std::optional<std::string> interface_name;
  std::optional<base::ByteVec> interface_hash;
};

// ---- Per-packet readings ----

struct SignalReadings {
  std::optional<float> rssi;
  std::optional<float> snr;
  std::optional<float> q;
};

// Radio readings of recent packets, at most 512, oldest dropped first.
struct PacketSignalCache {
  std::unordered_map<Hash32, SignalReadings, base::ArrayHash> readings;
  std::deque<Hash32> order;  // insertion order
};

// Byte counters of one interface (id 0: packets local senders handed to the actor).
struct InterfaceTraffic {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes_at_sample = 0;
  uint64_t tx_bytes_at_sample = 0;
  double rx_rate = 0.0;
  double tx_rate = 0.0;
};

// ---- Handlers and waiters ----

struct AnnounceHandler {
  std::optional<std::string> aspect_filter;  // absent: every announce
  base::Sender<ReceivedAnnounce> channel;
  bool receive_path_responses = false;
};

struct PathWaiter {
  base::OneshotSender<bool> reply;
  double registered_at = 0.0;  // Unix seconds
};

// ---- The state ----

struct ByteVecHash {
  size_t operator()(const base::ByteVec& v) const noexcept;
};

struct DiscoveryRequest {
  uint64_t interface_id = 0;  // the requesting interface
  double deadline = 0.0;
};

// (destination hash, interface id).
struct DestinationInterface {
  Hash16 destination{};
  uint64_t interface_id = 0;
  friend bool operator==(const DestinationInterface&, const DestinationInterface&) = default;
};
struct DestinationInterfaceHash {
  size_t operator()(const DestinationInterface& k) const noexcept;
};

// Orders the writers of the routing files. Guarded by `mutex`: the generation of the newest
// snapshot that has begun writing; an older save stops at its next file.
struct RoutingSaveOrder {
  std::mutex mutex;
  uint64_t newest_generation = 0;
};

// Interfaces forgotten since the last release of freed heap, and when the first and the last
// of them went (Unix seconds).
struct DepartureRelease {
  size_t departures = 0;
  double first_at = 0.0;
  double last_at = 0.0;
};

// The least free heap the allocator reported since the heap was last handed back; read and
// written by the blocking-pool jobs that look at it.
struct HeapWatch {
  std::atomic<size_t> floor{SIZE_MAX};
};

struct TransportState {
  // Built by new_transport_state.
  TransportState(base::Receiver<TransportCommand> inbox, std::shared_ptr<const base::Clock> clock);
  TransportState(TransportState&&) = default;
  TransportState& operator=(TransportState&&) = default;

  base::Receiver<TransportCommand> inbox;

  PathTable path_table;
  std::unordered_map<Hash16, uint8_t, base::ArrayHash> path_states;
  // Paths out of an interface that went down, set aside while another route's copy of their
  // latest emission stands in for them, and the interfaces they wait for.
  std::unordered_map<Hash16, PathEntry, base::ArrayHash> displaced_paths;
  std::unordered_set<uint64_t> displaced_path_interfaces;
  // Interfaces found down by the last maintenance pass.
  std::unordered_set<uint64_t> interfaces_seen_down;
  std::unordered_map<Hash16, LinkEntry, base::ArrayHash> link_table;
  std::unordered_map<Hash16, AnnounceEntry, base::ArrayHash> announce_table;
  // What path responses set aside, per destination (path_answers.hpp).
  std::unordered_map<Hash16, HeldAnnounces, base::ArrayHash> held_announces;
  // Flat: a flood leaves one entry per forwarded packet.
  ReverseTable reverse_table;
  std::unordered_map<Hash32, TunnelEntry, base::ArrayHash> tunnel_table;
  PacketHashlist packet_hashlist;
  RateTable rate_table;
  std::unordered_map<Hash16, BlackholeEntry, base::ArrayHash> blackhole_table;
  std::shared_ptr<BlackholedIdentities> blackholed_identities = std::make_shared<BlackholedIdentities>();
  std::vector<Hash16> blackhole_sources;
  std::unordered_map<uint64_t, InterfaceTraffic> interface_traffic;
  PacketSignalCache packet_signal_cache;
  ReceiptTable receipts;
  std::map<uint64_t, InterfaceHandle> interfaces;  // registry order: ascending id
  // Interfaces found closed or offline during the current command (or tick), in the order
  // found. They stay in `interfaces` but get nothing more; handle_message and handle_tick
  // forget them when the command ends, so no handler sees its tables change under it.
  std::vector<uint64_t> pending_deregistrations;
  std::unordered_set<Hash16, base::ArrayHash> local_destinations;
  std::unordered_map<Hash16, base::Sender<DestinationEvent>, base::ArrayHash> destination_channels;
  std::vector<AnnounceHandler> announce_handlers;  // registration order
  std::unordered_map<Hash16, double, base::ArrayHash> path_request_times;
  std::unordered_map<Hash16, DiscoveryRequest, base::ArrayHash> discovery_requests;
  std::unordered_map<base::ByteVec, double, ByteVecHash> path_request_tags;  // destination | tag
  std::unordered_map<DestinationInterface, double, DestinationInterfaceHash> suppressed_path_interfaces;
  std::unordered_map<Hash16, uint64_t, base::ArrayHash> local_client_path_requests;
  std::unordered_map<Hash16, std::vector<PathWaiter>, base::ArrayHash> path_waiters;
  // Pooled: a destination heard once is remembered long after what came with its announce.
  std::unordered_map<Hash16, KnownDestination, base::ArrayHash, std::equal_to<Hash16>,
                     base::PooledNodeAllocator<std::pair<const Hash16, KnownDestination>>>
      known_destinations;
  // Entries each of the path table, the known destinations and the rate table keep at most
  // (destination_budget.hpp); 0: no budget.
  size_t destination_budget = kDestinationBudget;
  // Announces all interfaces' queues hold together at most (announce_queue.hpp); 0: none.
  size_t queued_announce_budget = kQueuedAnnounceBudget;
  // The sources of what the announce queues hold, where the next trim of them begins, and
  // the level the last trim cut every source to.
  AnnounceSources queued_announce_sources;
  uint64_t announce_trim_cursor = 0;
  size_t announce_trim_level = 0;
  // Announces ingress control holds on all interfaces together at most; 0: none.
  size_t held_announce_budget = kHeldAnnounceBudget;
  std::deque<RediscoveryRequest> rediscovery_queue;  // at most 32
  // Destinations this node asked for during the current command, whose held announces go
  // through when it ends (held_releases.hpp).
  std::vector<Hash16> own_requests_to_release;
  std::vector<PersistedPathEntry> staged_path_entries;
  std::vector<PersistedTunnelEntry> staged_tunnel_entries;
  std::optional<std::filesystem::path> storage_dir;
  AnnounceCache announce_cache;

  // Maintenance stamps (Unix seconds).
  double last_table_cull_at = 0.0;
  double last_interface_rate_at = 0.0;
  double last_receipt_check_at = 0.0;
  double last_announce_retransmit_at = 0.0;
  double last_hashlist_rotation_at = 0.0;
  double last_cache_sweep_at = 0.0;
  double last_blackhole_expiry_at = 0.0;
  double last_rate_expiry_at = 0.0;
  double last_held_release_at = 0.0;
  double last_rediscovery_sent_at = 0.0;
  double last_routing_save_at = 0.0;
  double first_interface_at = 0.0;
  // The runs of the jobs that walk big tables over several passes.
  MaintenanceProgress maintenance;
  // Interfaces forgotten since the heap was last handed back (memory_release.hpp).
  DepartureRelease departure_release;
  uint64_t memory_releases = 0;
  double last_heap_check_at = 0.0;
  double heap_follow_up_at = 0.0;  // a second release after a departures' one; 0: none
  std::shared_ptr<HeapWatch> heap_watch = std::make_shared<HeapWatch>();

  uint64_t dropped_events = 0;
  bool transport_enabled = false;
  std::optional<Hash16> transport_identity_hash;
  std::optional<Hash16> configured_transport_identity;
  std::optional<Hash16> ephemeral_transport_identity;
  bool static_transport_identity = false;
  bool connected_to_shared_instance = false;
  bool shared_instance_client = false;
  bool routing_state_dirty = false;
  bool routing_state_loading = false;  // the stored tables are being read; saves wait for them
  bool startup_grace_done = false;
  uint8_t local_hops_delta = 0;  // 0 = off, else 2..7

  // Shared with the owner, which may replace it before the actor starts.
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  // In-flight guards: set by the actor, cleared by the blocking-pool job.
  std::shared_ptr<std::atomic<bool>> routing_save_in_flight = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> hashlist_save_in_flight = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cache_sweep_in_flight = std::make_shared<std::atomic<bool>>(false);
  // Set by a routing-state save that could not write every file, so the next pass retries.
  std::shared_ptr<std::atomic<bool>> routing_save_failed = std::make_shared<std::atomic<bool>>(false);
  // Shared by every routing-state save of this state: older snapshots never overwrite newer.
  std::shared_ptr<RoutingSaveOrder> routing_save_order = std::make_shared<RoutingSaveOrder>();
  uint64_t routing_save_generation = 0;  // of the last snapshot taken

  // All wall and monotonic time is read here, so tests can drive it.
  std::shared_ptr<const base::Clock> clock;
  // Delays and draws that need not be secret (tags use the secure source).
  std::mt19937_64 rng;
  // Where the persistence triggers post their file jobs (the owner points it at the runtime's
  // blocking pool); unset, a job runs at once on the actor's task. A job may run on another
  // thread: it gets copies and shares only its in-flight guard with the actor; a job that
  // answers does so through a slot it reserved in the inbox.
  std::function<void(std::function<void()>)> blocking_runner;
};

// A new state with empty tables and its inbox (capacity 4096); the sender is for everyone else.
std::pair<TransportState, base::Sender<TransportCommand>> new_transport_state(
    std::shared_ptr<const base::Clock> clock = base::system_clock_ptr());


// Wall-clock Unix seconds of the state's clock; 0.0 before the epoch.
double now_timestamp(const TransportState& state);

// Whether `t` lies before now, and now.
std::pair<bool, double> time_passed(const TransportState& state, double t);

// The traffic record of an interface, created with zero counters when missing.
InterfaceTraffic& traffic_record(TransportState& state, uint64_t interface_id);

// Adds `bytes` to the sent counter of record 0 (packets handed over by local senders).
void count_outbound_bytes(std::unordered_map<uint64_t, InterfaceTraffic>& interface_traffic, size_t bytes);

// Notes an announce sent now on the interface (its 48-entry send-time ring); nothing when
// the interface is not registered.
void note_announce_sent(TransportState& state, uint64_t interface_id);

// Puts `event` on a local destination's channel without waiting. When the channel is full or
// closed the event is lost: `dropped_events` grows by one and the error is returned for the
// caller's log event.
std::optional<base::ChannelError> send_destination_event(TransportState& state,
                                                         const base::Sender<DestinationEvent>& channel,
                                                         DestinationEvent event);

// A uniform draw in [0, 1).
double random_unit(TransportState& state);

// The path to `destination` while its `expires` has not passed; nullptr otherwise. A handler
// that uses the path more than once looks it up once, at the time it read: a second lookup
// at a later reading may find the path gone.
const PathEntry* lookup_live_path(const TransportState& state, const Hash16& destination);
PathEntry* lookup_live_path(TransportState& state, const Hash16& destination);
const PathEntry* lookup_live_path(const TransportState& state, const Hash16& destination, double now);
PathEntry* lookup_live_path(TransportState& state, const Hash16& destination, double now);

// Completes every waiter of `destination` with true.
void fire_path_waiters(TransportState& state, const Hash16& destination);

}  // namespace rns::transport
