#pragma once
// Bounds the work of trying ratchet keys that one source's packets can cause. Every packet may
// try its first key, as any message to a single destination costs one decryption; each key
// beyond it is paid from the source's bucket, which holds kScanBurst full scans and refills at
// kScansPerSecond full scans a second of the monotonic clock. A scan stops where the bucket runs
// dry: a packet no key opened by then is dropped. A message to the newest ratchet thus always
// opens, and a source that sends packets no key opens gets about two full scans a second.
//
//   const size_t limit = budget.allowance(interface_id, keys_in_full_scan, clock.now_mono());
//   auto scan = decrypt_inbound(keys, ciphertext, limit);
//   budget.charge(interface_id, scan.keys_tried, keys_in_full_scan);

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "base/clock.hpp"

namespace corvanta::runtime {

inline constexpr double kScanBurst = 4.0;
inline constexpr double kScansPerSecond = 2.0;

// Owned by one user (the inbound packet loop, through the runtime state's guard).
class ScanBudget {
 public:
  // Keys the next packet from `source` may try, when a full scan tries `full_scan` keys.
  size_t allowance(uint64_t source, size_t full_scan, base::MonoInstant now);
  // Takes what a packet's scan cost from its source's bucket (its first key is free).
  void charge(uint64_t source, size_t keys_tried, size_t full_scan);

 private:
  struct Bucket {
    double scans = kScanBurst;
    base::MonoInstant updated{};
  };

  // A full bucket is the same as none; those are dropped once this many sources are tracked.
  static constexpr size_t kPruneAbove = 64;

  std::unordered_map<uint64_t, Bucket> buckets_;
};

}  // namespace corvanta::runtime
