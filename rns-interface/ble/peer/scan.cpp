/*
 * Finds the BLE devices that advertise one of two mesh service families and judges which addresses
 * should be held back from reconnecting. A scan cycle reads the advertisements and falls back on
 * the family cache for devices that leave their services out. The stability table counts short
 * links in a row, and the reconnect tests combine or compare such counts with their age. Both
 * classes guard their maps with their own mutex, while the reconnect records are read under the
 * one in MeshTables.
 */
#include "rns-interface/ble/peer/scan.hpp"

#include "base/log.hpp"
#include "rns-interface/ble/peer/peripheral.hpp"
#include "rns-interface/ble/peer/state.hpp"
#include "rns-interface/ble/rnode/address.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace rns::iface::ble::peer {

namespace {

constexpr const char* kScanTraceTarget = "ble_trace";

// Either place is enough, since a device may name the service only as a key of its service data.
bool advertises(const BlePeripheralProperties& props, const Uuid& service) {
  return std::ranges::find(props.services, service) != props.services.end() || props.service_data.contains(service);
}

// The caller holds the mutex that guards `record`. Three failures hold a peer back at 299 s and no
// longer at 300 s.
bool reconnect_backoff_locked(const ReconnectRecord& record, base::MonoInstant now) {
  return record.count >= kBackoffThreshold && ble_elapsed(now, record.time) < kBackoffWindow;
}

}  // namespace

// Callers read the clock before they lock, so another thread may have stamped an entry later than
// `now`. Zero makes such an entry count as fresh instead of giving a negative age.
base::MonoDuration ble_elapsed(base::MonoInstant now, base::MonoInstant then) {
  return now < then ? base::MonoDuration::zero() : now - then;
}

void BleServiceFamilyCache::store(const std::string& key, uint8_t family) {
  const base::MonoInstant now = timers_->now();
  std::lock_guard lock(mutex_);
  entries_[key] = Entry{family, now};
}

uint8_t BleServiceFamilyCache::cached(const std::string& key) const {
  const base::MonoInstant now = timers_->now();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // The age is tested here too, because an outdated entry stays in the map until the next
  // expire().
  if (it == entries_.end() || ble_elapsed(now, it->second.stored) >= kServiceFamilyLifetime) return kMeshFamilyUnknown;
  return it->second.family;
}

void BleServiceFamilyCache::expire() {
  const base::MonoInstant now = timers_->now();
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return ble_elapsed(now, e.second.stored) >= kServiceFamilyLifetime; });
}

size_t BleServiceFamilyCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void LinkStabilityTable::link_up(const std::string& address) {
  const base::MonoInstant now = timers_->now();
  std::lock_guard lock(mutex_);
  // Adds an entry on the first link but keeps the count of an existing one, so short links add up
  // across reconnects.
  LinkStabilityEntry& entry = entries_[address];
  entry.connected_since = now;
  entry.last_change = now;
}

void LinkStabilityTable::link_end(const std::string& address) {
  const base::MonoInstant now = timers_->now();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  LinkStabilityEntry& entry = it->second;
  // A clock behind the start counts as a short link, not as no time at all.
  const bool short_link = entry.connected_since &&
                          (now < *entry.connected_since ||
                           std::chrono::duration_cast<std::chrono::seconds>(now - *entry.connected_since) < kShortLink);
  // A link of 19.9 s truncates to 19 s and is short; one of 20 s is not. An end with no recorded
  // start takes the other branch and clears the count.
  if (short_link) {
    // Stops at the maximum, since wrapping to 0 would lift the backoff.
    if (entry.short_link_count < std::numeric_limits<uint32_t>::max()) ++entry.short_link_count;
  } else {
    entry.short_link_count = 0;
  }
  // Cleared so that a second end with no link_up() in between is not measured from the old start.
  entry.connected_since.reset();
  entry.last_change = now;
}

void LinkStabilityTable::prune() {
  const base::MonoInstant now = timers_->now();
  std::lock_guard lock(mutex_);
  // Both link_up() and link_end() move last_change. A link that stays up for 600 s therefore loses
  // its entry too, and its end then finds nothing to update.
  std::erase_if(entries_, [&](const auto& e) { return ble_elapsed(now, e.second.last_change) >= kReconnectInterest; });
}

bool LinkStabilityTable::in_backoff(const std::string& address) const {
  const base::MonoInstant now = timers_->now();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  return it != entries_.end() && it->second.short_link_count >= kBackoffThreshold &&
         ble_elapsed(now, it->second.last_change) < kBackoffWindow;
}

std::optional<LinkStabilityEntry> LinkStabilityTable::entry(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t LinkStabilityTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool is_in_reconnect_backoff(const LinkStabilityTable& stability, MeshTables& tables, const std::string& address,
                             base::MonoInstant now) {
  // Locks and releases the stability table's mutex before reconnect_mutex is taken, so this
  // function does not hold both. The table reads its own clock; `now` applies only to the
  // reconnect record.
  if (stability.in_backoff(address)) return true;
  std::lock_guard lock(tables.reconnect_mutex);
  auto it = tables.reconnect.find(address);
  return it != tables.reconnect.end() && reconnect_backoff_locked(it->second, now);
}

bool has_wanted_reconnects(MeshTables& tables, base::MonoInstant now) {
  std::lock_guard lock(tables.reconnect_mutex);
  // Five failures 450 s ago are wanted, the same five 100 s ago are still in backoff, and from 600
  // s on a record no longer counts.
  return std::ranges::any_of(tables.reconnect, [&](const auto& e) {
    return ble_elapsed(now, e.second.time) < kReconnectInterest && !reconnect_backoff_locked(e.second, now);
  });
}

// The referenced objects must outlive the coroutine, which uses them after its suspensions. A
// failed start or listing returns before the cache is touched; a failed stop is ignored and the
// listing goes ahead.
asio::awaitable<MeshScanResult> scan_ble_mesh_cycle(BleAdapter& adapter, uint64_t window_seconds,
                                                    BleServiceFamilyCache& cache, base::TimerSource& timers) {
  auto started = co_await adapter.start_scan();
  if (!started) co_return std::unexpected("Scan failed: " + started.error());
  co_await timers.sleep_for(std::chrono::seconds(window_seconds));
  (void)co_await adapter.stop_scan();
  auto listed = co_await adapter.peripherals();
  if (!listed) co_return std::unexpected("Peripheral list failed: " + listed.error());
  cache.expire();
  std::vector<ScannedMeshPeer> seen;
  for (const BlePeripheralPtr& peripheral : *listed) {
    auto read = co_await peripheral->properties();
    if (!read || !*read) continue;
    const BlePeripheralProperties& props = **read;
    const std::string address = ble_address_text(peripheral->address());
    const int16_t rssi = props.rssi.value_or(kNoRssi);
    const bool family_a = advertises(props, kMeshServiceA);
    const bool family_b = advertises(props, kMeshServiceB);
    // Stored before the lookup so that a fresh advertisement overrides the cached family: a device
    // that changed from A to B would otherwise match both and be listed as A. A cache hit is not
    // stored again, so it cannot prolong its own 60 s.
    if (family_a || family_b) cache.store(address, family_a ? kMeshFamilyA : kMeshFamilyB);
    const uint8_t cached = cache.cached(address);
    const bool saw_a = family_a || cached == kMeshFamilyA;
    const bool saw_b = family_b || cached == kMeshFamilyB;
    BASE_LOG(info, kScanTraceTarget, "BLE scan peripheral seen", {"step", "scan.peripheral_seen"},
             {"address", address}, {"rssi", rssi}, {"services_count", props.services.size()},
             {"service_data_keys", props.service_data.size()}, {"saw_corvanta", saw_a}, {"saw_zoduziv", saw_b},
             {"from_cache", !family_a && !family_b && cached != kMeshFamilyUnknown},
             {"local_name", props.local_name.value_or("")});
    if (saw_a || saw_b) seen.push_back({address, rssi, saw_a ? kMeshFamilyA : kMeshFamilyB});
  }
  co_return seen;
}

}  // namespace rns::iface::ble::peer
