/*
 * Token buckets measured in full scans, not keys: allowance() refills a source's bucket and turns
 * it into a key limit, then charge() subtracts what the scan really used.
 */
#include "corvanta-runtime/inbound/scan_budget.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace corvanta::runtime {
namespace {

double refilled(double scans, base::MonoDuration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return std::min(kScanBurst, scans + std::max(0.0, seconds) * kScansPerSecond);
}

}  // namespace

size_t ScanBudget::allowance(uint64_t source, size_t full_scan, base::MonoInstant now) {
  if (buckets_.size() > kPruneAbove) {
    std::erase_if(buckets_, [&](const auto& entry) {
      return entry.first != source && refilled(entry.second.scans, now - entry.second.updated) >= kScanBurst;
    });
  }
  auto [it, inserted] = buckets_.try_emplace(source, Bucket{kScanBurst, now});
  Bucket& bucket = it->second;
  if (!inserted) {
    bucket.scans = refilled(bucket.scans, now - bucket.updated);
    bucket.updated = now;
  }
  // With 513 keys, 0.01 scans left pay for floor(5.13) = 5 keys, so the limit is 6; 1.5 scans are
  // capped at 513, giving 514.
  const double paid = std::floor(bucket.scans * static_cast<double>(full_scan));
  return 1 + static_cast<size_t>(std::min(paid, static_cast<double>(full_scan)));
}

void ScanBudget::charge(uint64_t source, size_t keys_tried, size_t full_scan) {
  auto it = buckets_.find(source);
  // Without a bucket nothing is charged, so allowance() has to run first.
  if (it == buckets_.end() || keys_tried <= 1 || full_scan == 0) return;
  const double cost = static_cast<double>(keys_tried - 1) / static_cast<double>(full_scan);
  it->second.scans = std::max(0.0, it->second.scans - cost);
}

}  // namespace corvanta::runtime
