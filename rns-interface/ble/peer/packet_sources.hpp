#pragma once
// The per-start packet-source memory: which peers sent a packet lately, so that the mesh does
// not write a packet back to the peer it came from.

#include "base/bytes.hpp"
#include "base/timers.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace rns::iface::ble {

inline constexpr base::MonoDuration kBleEchoWindow = std::chrono::seconds(30);

// SipHash-1-3 of the packet under the zero key; equal packets share one entry.
uint64_t ble_packet_key(base::ByteSpan packet);

class BlePacketSources {
 public:
  explicit BlePacketSources(base::TimerSource& timers) : timers_(&timers) {}

  // Notes that `peer` sent `packet` now. Entries 30 s old are forgotten on the way, so the
  // memory holds at most what arrived in the last 30 s.
  void record(const std::string& peer, base::ByteSpan packet);
  // True when `peer` is among the senders of `packet` and the last record is under 30 s old
  // (or stamped ahead of the clock).
  bool is_echo(const std::string& peer, base::ByteSpan packet) const;
  // Removes the entries whose last record is 30 s old or more.
  void expire();
  size_t size() const;

 private:
  struct Entry {
    std::vector<std::string> sources;
    base::MonoInstant last{};
  };
  void expire_locked(base::MonoInstant now);

  base::TimerSource* timers_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Entry> entries_;  // guarded by mutex_
  base::MonoInstant last_sweep_{};               // guarded by mutex_
};

}  // namespace rns::iface::ble
