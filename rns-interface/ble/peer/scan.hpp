#pragma once
// The central side's scan and bookkeeping: which mesh service family a device last advertised
// (remembered for 60 s, as advertisements omit their services at times), one scan cycle that
// lists the mesh nodes in range, the link-stability table, and the two tests with which the
// central picks its candidates and its scan interval.

#include "base/timers.hpp"
#include "rns-interface/ble/rnode/client.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rns::iface::ble::peer {

struct MeshTables;

inline constexpr uint8_t kMeshFamilyA = 0;
inline constexpr uint8_t kMeshFamilyB = 1;
inline constexpr uint8_t kMeshFamilyUnknown = 2;
inline constexpr base::MonoDuration kServiceFamilyLifetime = std::chrono::seconds(60);
inline constexpr base::MonoDuration kShortLink = std::chrono::seconds(20);
inline constexpr uint32_t kBackoffThreshold = 3;
inline constexpr base::MonoDuration kBackoffWindow = std::chrono::seconds(300);
inline constexpr base::MonoDuration kReconnectInterest = std::chrono::seconds(600);
inline constexpr int16_t kNoRssi = -100;

struct ScannedMeshPeer {
  std::string address;
  int16_t rssi = kNoRssi;
  uint8_t protocol = kMeshFamilyA;

  friend bool operator==(const ScannedMeshPeer&, const ScannedMeshPeer&) = default;
};

// `now - then`, zero when `then` lies ahead.
base::MonoDuration ble_elapsed(base::MonoInstant now, base::MonoInstant then);

// Device key → the family it last advertised; one per program (MeshContext), shared by the
// central and the one-shot scan.
class BleServiceFamilyCache {
 public:
  explicit BleServiceFamilyCache(base::TimerSource& timers) : timers_(&timers) {}
  // Stores `family` (A or B) under `key` now, replacing an older entry.
  void store(const std::string& key, uint8_t family);
  // The stored family while under 60 s old; kMeshFamilyUnknown otherwise.
  uint8_t cached(const std::string& key) const;
  // Removes the entries 60 s old or more.
  void expire();
  size_t size() const;

 private:
  struct Entry {
    uint8_t family = kMeshFamilyUnknown;
    base::MonoInstant stored{};
  };
  base::TimerSource* timers_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
};

struct LinkStabilityEntry {
  std::optional<base::MonoInstant> connected_since;
  uint32_t short_link_count = 0;
  base::MonoInstant last_change{};
};

// Address text → how its central-side links went lately; one per program (MeshContext).
class LinkStabilityTable {
 public:
  explicit LinkStabilityTable(base::TimerSource& timers) : timers_(&timers) {}
  // A link came up: the entry (new ones with no short links) is stamped connected now.
  void link_up(const std::string& address);
  // A link ended: one under 20 s (or of unknown start) counts as short, a longer one resets
  // the count. Addresses without an entry are left alone.
  void link_end(const std::string& address);
  // Removes the entries last changed 600 s ago or more.
  void prune();
  // Three short links or more, the last change under 300 s ago.
  bool in_backoff(const std::string& address) const;
  std::optional<LinkStabilityEntry> entry(const std::string& address) const;
  size_t size() const;

 private:
  base::TimerSource* timers_;
  mutable std::mutex mutex_;
  std::map<std::string, LinkStabilityEntry> entries_;  // guarded by mutex_
};

// Held back: three short links, or three failed connection routines, the last under 300 s ago.
bool is_in_reconnect_backoff(const LinkStabilityTable& stability, MeshTables& tables, const std::string& address,
                             base::MonoInstant now);
// Some reconnect map entry under 600 s old and not in its 300 s backoff.
bool has_wanted_reconnects(MeshTables& tables, base::MonoInstant now);

using MeshScanResult = std::expected<std::vector<ScannedMeshPeer>, std::string>;

// Discovers for `window_seconds`, then lists the mesh nodes the adapter knows, in its order.
asio::awaitable<MeshScanResult> scan_ble_mesh_cycle(BleAdapter& adapter, uint64_t window_seconds,
                                                    BleServiceFamilyCache& cache, base::TimerSource& timers);

}  // namespace rns::iface::ble::peer
