/*
 * Keeps a node connected, as the Bluetooth central, to the mesh peers around it. A loop scans,
 * sorts what it found by signal strength and connects to new peers one after another; each
 * finished link is handed to two tasks, one that writes and one that receives. Loop and tasks
 * share a flag per peer, and once it is cleared the next cycle forgets the peer. Failed connects
 * are recorded in tables shared through the context, where they decide which peers are left alone
 * for a while and how soon the next scan comes. The loop ends when the mesh stops or moves on to
 * another generation.
 */
#include "rns-interface/ble/peer/central.hpp"

#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "base/sync/task.hpp"
#include "rns-interface/ble/peer/outbound.hpp"
#include "rns-interface/ble/peer/peer_link.hpp"
#include "rns-interface/ble/peer/peripheral.hpp"
#include "rns-interface/ble/rnode/address.hpp"

#include <asio/error.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace rns::iface::ble::peer {

namespace {

// Messages to the trace target carry a "step" field that names the stage of the connection; those
// to the plain target do not.
constexpr const char* kCentralTarget = "rns_interface::ble_peer";
constexpr const char* kCentralTraceTarget = "ble_trace";

// Addresses may differ in the case of their hexadecimal digits, so "aa:0B" equals "AA:0b". The
// cast is needed because tolower is undefined for negative char values; texts of different length
// are unequal.
bool same_address(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Cuts off fractions: 1.9 ms gives 1.
int64_t whole_ms(base::MonoDuration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A separator is added once the text is longer than the opening bracket, so no characteristics
// give "[]" and two give "[a, b]".
std::string uuid_list_text(const std::vector<BleCharacteristic>& characteristics) {
  std::string out = "[";
  for (const auto& c : characteristics) {
    if (out.size() > 1) out += ", ";
    out += uuid_text(c.uuid);
  }
  return out + "]";
}

// The first characteristic of `uuid` in `characteristics`, whatever its service.
std::optional<BleCharacteristic> characteristic_of(const std::vector<BleCharacteristic>& characteristics,
                                                   const Uuid& uuid) {
  auto it = std::ranges::find(characteristics, uuid, &BleCharacteristic::uuid);
  if (it == characteristics.end()) return std::nullopt;
  return *it;
}

// Connects with up to three attempts; the last attempt's error, empty when one succeeded.
asio::awaitable<std::string> connect_attempts(BlePeripheral& peripheral, const std::string& address,
                                              base::TimerSource& timers) {
  std::string last_error;
  for (int attempt = 1; attempt <= kMeshConnectAttempts; ++attempt) {
    auto connected = co_await peripheral.connect();
    if (connected) {
      BASE_LOG(info, kCentralTraceTarget, "BLE mesh: GATT connect succeeded", {"step", "peer.connect_ok"},
               {"address", address}, {"attempt", attempt});
      co_return std::string();
    }
    last_error = connected.error();
    BASE_LOG(warn, kCentralTraceTarget, "BLE mesh connect attempt failed", {"step", "peer.connect_fail"},
             {"attempt", attempt}, {"address", address}, {"error", last_error});
    // Pauses only between attempts: three failures cost two pauses, and the last error is returned
    // without delay.
    if (attempt < kMeshConnectAttempts) co_await timers.sleep_for(kMeshAttemptPause);
  }
  co_return last_error;
}

// Its methods run one after another inside a single coroutine, so `connected_` and `interval_`
// need no lock. The tables and the alive flags are shared with other tasks.
class BleMeshCentral {
 public:
  // `mesh_` and `timers_` are taken from members set before them, so `c_` has to stay declared
  // first. The mesh is held by reference and must outlive this object.
  explicit BleMeshCentral(BleMeshCentralContext context)
      : c_(std::move(context)), mesh_(*c_.mesh), timers_(&mesh_.timers()) {}

  asio::awaitable<void> run() {
    auto acquired = co_await acquire_adapter();
    if (!acquired) {
      BASE_LOG(error, kCentralTarget, "BLE mesh: failed to get adapter, Central role disabled",
               {"error", acquired.error()});
      // The task stays alive without an adapter and ends only with the stop, so its owner sees no
      // early end.
      co_await idle();
      co_return;
    }
    adapter_ = std::move(*acquired);
    try {
      co_await scan_loop();
    } catch (const std::system_error& e) {
      // The stop aborts the loop wherever it waits, a Bluetooth call included.
      if (e.code() == asio::error::operation_aborted)
        BASE_LOG(info, kCentralTarget, "BLE mesh Central scan loop: shutdown signal, exiting");
      // Every system error is passed on; an abort is only logged first, because it is the normal
      // way to stop.
      throw;
    }
  }

 private:
  asio::awaitable<void> scan_loop() {
    for (;;) {
      // The generation is checked as well as the running flag: a loop left over from an earlier
      // start would otherwise see the mesh running again and go on beside the new one.
      if (!mesh_.running() || mesh_.generation() != c_.generation) {
        BASE_LOG(info, kCentralTarget, "BLE mesh Central scan loop: shutdown signal, exiting");
        co_return;
      }
      // Comes before the scan, so that a peer whose link has ended frees its place and can be
      // connected again in this same cycle.
      drop_dead_links();
      age_tables();
      auto scanned = co_await scan_ble_mesh_cycle(*adapter_, kMeshScanWindowSeconds, mesh_.service_families(), *timers_);
      if (!scanned)
        BASE_LOG(debug, kCentralTarget, "BLE mesh scan cycle failed", {"error", scanned.error()});
      else
        co_await take_scan(std::move(*scanned));
      // `take_scan` has just chosen the interval. After a failed scan the previous one still
      // holds.
      co_await sleep_or_shutdown(interval_);
    }
  }

  // Each failure gets its own prefix, since the caller only logs the text. The manager is stored
  // only once an adapter has been found, and the first one listed is used.
  asio::awaitable<ClientResult<BleAdapterPtr>> acquire_adapter() {
    if (!mesh_.manager_factory()) co_return std::unexpected(std::string("BLE manager init: no Bluetooth client"));
    auto opened = co_await mesh_.manager_factory()();
    if (!opened) co_return std::unexpected("BLE manager init: " + opened.error());
    auto listed = co_await (*opened)->adapters();
    if (!listed) co_return std::unexpected("No BLE adapters: " + listed.error());
    if (listed->empty()) co_return std::unexpected(std::string("No BLE adapter found"));
    manager_ = std::move(*opened);
    co_return listed->front();
  }

  // Without an adapter nothing is left to do; the stop ends the wait, so that restarts leave
  // no idle task behind.
  asio::awaitable<void> idle() {
    while (!c_.stop.is_triggered()) co_await sleep_or_shutdown(kMeshAdapterIdle);
  }

  // Returns early when the stop is triggered and does not say which of the two ended the wait, so
  // callers check their own condition again.
  asio::awaitable<void> sleep_or_shutdown(base::MonoDuration duration) {
    const base::MonoInstant deadline = timers_->now() + duration;
    (void)co_await base::select(base::at_deadline(*timers_, deadline), base::on_shutdown(c_.stop));
  }

  // The map holds the same flag that the writer and link tasks were given, so reading it here is
  // enough to learn that a link is over. The count is reported once after the pass, and only if it
  // changed.
  void drop_dead_links() {
    const size_t before = connected_.size();
    for (auto it = connected_.begin(); it != connected_.end();) {
      if (it->second->load()) {
        ++it;
        continue;
      }
      BASE_LOG(info, kCentralTraceTarget, "BLE mesh peer connection ended — dropping from connected set",
               {"step", "peer.lost"}, {"address", it->first});
      it = connected_.erase(it);
    }
    if (connected_.size() != before) report_link_count();
  }

  void report_link_count() {
    // The mesh may have no online flag. If it has one, it is set whatever the count, zero
    // included.
    if (SharedFlag online = mesh_.online_flag()) online->store(true);
    const uint64_t count = connected_.size();
    // Status 1 means no peers and 2 at least one: three links give status 2 with a peer count of
    // 3.
    mesh_.emit_ble_peer_event(
        peer_event::StatusChanged{.status = static_cast<uint8_t>(count == 0 ? 1 : 2), .peer_count = count});
  }

  void age_tables() {
    const base::MonoInstant now = timers_->now();
    mesh_.link_stability().prune();
    {
      // The lock covers only the reconnect records and is released before the sources are expired.
      // Removing an old record also forgets its failure count, so the peer starts afresh.
      std::lock_guard lock(c_.tables->reconnect_mutex);
      std::erase_if(c_.tables->reconnect,
                    [&](const auto& e) { return ble_elapsed(now, e.second.time) >= kReconnectInterest; });
    }
    c_.tables->sources.expire();
  }

  // Reads the clock on each call. Connecting to the peers ahead in the list takes time, so a later
  // peer may have left its backoff by the time its turn comes.
  bool in_backoff(const std::string& address) {
    return is_in_reconnect_backoff(mesh_.link_stability(), *c_.tables, address, timers_->now());
  }

  void choose_interval(const std::vector<ScannedMeshPeer>& scanned) {
    // A peer counts as a candidate only if there is room for it, it is not connected and it is not
    // in backoff. With just the connected peers in range and no reconnect wanted, scanning slows
    // down.
    const bool candidates = connected_.size() < kMeshMaxPeers && std::ranges::any_of(scanned, [&](const auto& p) {
                              return !connected_.contains(p.address) && !in_backoff(p.address);
                            });
    const bool wanted = has_wanted_reconnects(*c_.tables, timers_->now());
    const base::MonoDuration next = candidates || wanted ? kMeshFastScan : kMeshSlowScan;
    // Logged only on a change, as this runs after every successful scan.
    if (next != interval_)
      BASE_LOG(info, kCentralTraceTarget, "scan interval transition", {"step", "scan.interval_changed"},
               {"prev_ms", whole_ms(interval_)}, {"next_ms", whole_ms(next)},
               {"scanned_peer_count", scanned.size()}, {"wanted_reconnects", wanted},
               {"connected_count", connected_.size()});
    interval_ = next;
  }

  asio::awaitable<void> take_scan(std::vector<ScannedMeshPeer> scanned) {
    // Places are limited, so the strongest signals go first: -48 before -71. Peers of equal
    // strength keep the order of the scan.
    std::ranges::stable_sort(scanned, std::greater<>(), &ScannedMeshPeer::rssi);
    // Chosen before any connect below, so a link made in this pass affects the interval only after
    // the next scan.
    choose_interval(scanned);
    for (const ScannedMeshPeer& peer : scanned) {
      mesh_.emit_ble_peer_event(peer_event::Discovered{peer.address, peer.rssi, peer.protocol});
      // Comes before the limit check, so a connected peer can still report its signal strength
      // when all places are taken.
      if (connected_.contains(peer.address)) {
        mesh_.emit_ble_peer_event(peer_event::Rssi{peer.address, peer.rssi});
        continue;
      }
      if (connected_.size() >= kMeshMaxPeers) {
        BASE_LOG(debug, kCentralTarget, "BLE mesh: MAX_PEERS (7) reached, skipping");
        break;
      }
      if (in_backoff(peer.address)) {
        BASE_LOG(debug, kCentralTarget, "BLE mesh: peer in reconnect backoff, skipping", {"address", peer.address});
        continue;
      }
      BASE_LOG(info, kCentralTraceTarget, "BLE mesh peer discovered, connecting...", {"step", "peer.discovered"},
               {"name", c_.name}, {"address", peer.address}, {"rssi", peer.rssi}, {"protocol", peer.protocol},
               {"connected_count", connected_.size()});
      // Awaited inside the loop: peers are connected one at a time, and no new scan starts
      // meanwhile.
      auto linked = co_await connect_ble_mesh_peer(*adapter_, peer, mesh_);
      if (!linked) {
        BASE_LOG(warn, kCentralTarget, "BLE mesh peer connection failed", {"address", peer.address},
                 {"error", linked.error()});
        count_failure(peer.address);
        continue;
      }
      hand_over(peer, std::move(*linked));
    }
  }

  void count_failure(const std::string& address) {
    const base::MonoInstant now = timers_->now();
    std::lock_guard lock(c_.tables->reconnect_mutex);
    // The first failure creates the record. The time is renewed with each failure, so both its age
    // and the backoff count from the latest one.
    ReconnectRecord& record = c_.tables->reconnect[address];
    record.time = now;
    // Stops at the largest value instead of wrapping to 0, which would make a peer that keeps
    // failing look like one that never did.
    if (record.count < std::numeric_limits<uint32_t>::max()) ++record.count;
  }

  // Turns a finished connection into running tasks. `address` refers into `link`, so the contexts
  // below copy from `link` and must not move it away.
  void hand_over(const ScannedMeshPeer& peer, ConnectedMeshPeer link) {
    const std::string& address = link.address;
    mesh_.link_stability().link_up(address);
    {
      // A successful connect wipes the earlier failures, so a later one counts from 1 again.
      std::lock_guard lock(c_.tables->reconnect_mutex);
      c_.tables->reconnect.erase(address);
    }
    // One flag for three holders: the connected map, the writer and the link task. This is how the
    // scan loop learns that a link has ended.
    SharedFlag alive = new_flag(true);
    auto [queue, queued] = base::channel<base::Bytes>(kBleWriterQueueCapacity);
    const std::string key = central_peer_key(address);
    // The sending end goes into the shared table under the peer's key and the receiving end to the
    // writer task. The queue is in place before either task starts.
    c_.tables->writers.insert(key, std::move(queue));
    connected_[address] = alive;

    // The tasks can outlive this object, so the callback captures the mesh and not `this`. The
    // mesh tracks both tasks.
    MeshContext* mesh = &mesh_;
    // `sources` points at a part of the tables but shares ownership of the whole, so the tables
    // stay alive as long as the writer does.
    BlePeerWriterContext writer{.peer = address,
                                .peripheral = link.peripheral,
                                .rx = link.rx,
                                .frame_size = link.mtu,
                                .alive = alive,
                                .running = [mesh] { return mesh->running(); },
                                .sources = std::shared_ptr<BlePacketSources>(c_.tables, &c_.tables->sources),
                                .timers = timers_};
    mesh_.track_ble_peer_task(
        base::spawn(c_.io, run_ble_peer_writer(std::move(writer), std::move(queued)), "ble mesh writer"));
    BlePeerLinkContext inbound{.address = address,
                               .peripheral = link.peripheral,
                               .rx = link.rx,
                               .tx = link.tx,
                               .writer_key = key,
                               .alive = alive,
                               .interface_id = c_.interface_id,
                               .inbox = c_.inbox,
                               .rx_bytes = c_.rx_bytes,
                               .tables = c_.tables,
                               .mesh = mesh};
    mesh_.track_ble_peer_task(base::spawn(c_.io, run_ble_peer_link(std::move(inbound)), "ble mesh link"));

    mesh_.emit_ble_peer_event(peer_event::Connected{address, "", peer.protocol});
    report_link_count();
    // Sent last, when the queue is registered and both tasks are spawned, so that an announce made
    // in answer has a way out.
    mesh_.emit_ble_peer_event(peer_event::AnnounceWanted{address});
  }

  BleMeshCentralContext c_;
  MeshContext& mesh_;
  base::TimerSource* timers_;
  BleManagerPtr manager_;  // kept for the adapter's sake
  BleAdapterPtr adapter_;
  std::map<std::string, SharedFlag> connected_;
  // Starts fast, so that the first peers are found quickly; the first successful scan sets it
  // anew.
  base::MonoDuration interval_ = kMeshFastScan;
};

}  // namespace

// For example "central:AA:BB:CC:DD:EE:02". The queue is registered under this key, and the link
// task receives the same text as its writer key.
std::string central_peer_key(const std::string& address) { return "central:" + address; }

// The object lives in this coroutine's frame, and with it the context, the manager and the
// adapter, until the loop ends.
asio::awaitable<void> ble_mesh_central_loop(BleMeshCentralContext context) {
  BleMeshCentral central(std::move(context));
  co_await central.run();
}

// The parameters are references that the coroutine uses across its waits, so the caller must keep
// them alive until it finishes.
asio::awaitable<std::expected<ConnectedMeshPeer, std::string>> connect_ble_mesh_peer(BleAdapter& adapter,
                                                                                   const ScannedMeshPeer& peer,
                                                                                   MeshContext& mesh) {
  const std::string& address = peer.address;
  BASE_LOG(info, kCentralTraceTarget, "BLE mesh: starting connect", {"step", "peer.connect_begin"},
           {"address", address}, {"rssi", peer.rssi}, {"protocol", peer.protocol});
  auto listed = co_await adapter.peripherals();
  if (!listed) co_return std::unexpected("Peripheral list: " + listed.error());
  // The scan gave only an address, so the peripheral is looked up again in the adapter's current
  // list. It may have vanished since, which is an ordinary error here.
  auto found = std::ranges::find_if(
      *listed, [&](const BlePeripheralPtr& p) { return same_address(ble_address_text(p->address()), address); });
  if (found == listed->end()) co_return std::unexpected("Peer " + address + " no longer visible");
  BlePeripheralPtr peripheral = *found;

  const std::string last_error = co_await connect_attempts(*peripheral, address, mesh.timers());
  // The link's state decides, not the result of the attempts: a connect that reported an error may
  // still have come up, and one that succeeded may already be lost.
  auto connected = co_await peripheral->is_connected();
  if (!connected || !*connected) co_return std::unexpected("Connect failed after 3 attempts: " + last_error);
  auto discovered = co_await peripheral->discover_services();
  if (!discovered) co_return std::unexpected("Service discovery: " + discovered.error());

  std::vector<BleCharacteristic> characteristics = peripheral->characteristics();
  // Gives the log a fixed order. The sort is stable, so among characteristics with the same UUID
  // the first one listed is still the one picked.
  std::ranges::stable_sort(characteristics, std::less<>(), &BleCharacteristic::uuid);
  BASE_LOG(info, kCentralTraceTarget, "BLE mesh: GATT services discovered", {"step", "peer.services_discovered"},
           {"address", address}, {"char_count", characteristics.size()},
           {"char_uuids", uuid_list_text(characteristics)});
  // Any protocol other than family A is taken as family B.
  const bool family_a = peer.protocol == kMeshFamilyA;
  auto rx = characteristic_of(characteristics, family_a ? kMeshRxA : kMeshRxB);
  if (!rx) co_return std::unexpected("RX characteristic not found for " + address);
  auto tx = characteristic_of(characteristics, family_a ? kMeshTxA : kMeshTxB);
  if (!tx) co_return std::unexpected("TX characteristic not found for " + address);
  auto subscribed = co_await peripheral->subscribe(*tx);
  if (!subscribed) co_return std::unexpected("Subscribe TX: " + subscribed.error());
  BASE_LOG(info, kCentralTraceTarget, "BLE mesh: subscribed to peer TX notifications", {"step", "peer.subscribed"},
           {"address", address}, {"tx_char", uuid_text(tx->uuid)});
  BASE_LOG(info, kCentralTraceTarget, "BLE mesh peer connected", {"step", "peer.connected"}, {"address", address},
           {"protocol", peer.protocol});
  // Registered only after the subscription succeeded, so a failure at an earlier step leaves no
  // entry in the mesh.
  mesh.add_connected_peripheral(address, peripheral);
  // The frame size is a constant, not a value negotiated with the peer; the writer later cuts its
  // frames by it.
  co_return ConnectedMeshPeer{address, peripheral, *rx, *tx, kMeshCentralFrame};
}

}  // namespace rns::iface::ble::peer
