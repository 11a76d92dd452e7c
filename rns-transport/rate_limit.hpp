#pragma once
// Per-destination announce rate records: a per-interface check against a configured
// minimum interval, and a general recorder that blocks destinations announcing more than
// once per second with growing penalties. Owned by the transport actor; no locking.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/bytes.hpp"
#include "base/memory/node_pool.hpp"

namespace rns::transport {

// The last 16 announce times (Unix seconds), oldest first; pushing onto a full list
// drops the oldest.
class RecentTimes {
 public:
  static constexpr size_t kCapacity = 16;

  void push(double time);
  std::span<const double> values() const { return std::span<const double>(times_.data(), count_); }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  double oldest() const { return times_[0]; }
  double newest() const { return times_[count_ - 1]; }

 private:
  std::array<double, kCapacity> times_{};
  size_t count_ = 0;
};

struct RateEntry {
  RecentTimes timestamps;
  double rate = 0.0;           // announces per second over `timestamps`
  double last = 0.0;           // Unix time of the last announce that counted
  double blocked_until = 0.0;  // Unix time; 0 = never blocked
  uint32_t rate_violations = 0;
};

// An entry lives as long as its destination announces, made among whatever else its first
// announce brought: pooled, the entries of a crowd that left pin none of its freed pages.
using RateTable = std::unordered_map<base::Hash16, RateEntry, base::ArrayHash, std::equal_to<base::Hash16>,
                                     base::PooledNodeAllocator<std::pair<const base::Hash16, RateEntry>>>;

// An interface's announce rate settings.
struct InterfaceRateSettings {
  std::optional<double> target;   // seconds: shortest allowed interval between announces
  std::optional<uint32_t> grace;  // tolerated violations; absent = 0
  std::optional<double> penalty;  // seconds added to a block; absent = 0
};

enum class InterfaceRateVerdict { NotApplicable, Allowed, Blocked };

// Checks an announce of `dest` against the receiving interface's target at Unix time `now`.
InterfaceRateVerdict check_interface_announce_rate(RateTable& table, const base::Hash16& dest,
                                                   const InterfaceRateSettings& settings, double now);

// Counts an announce of `dest` at Unix time `now`; above one announce per second it
// counts violations and, from the third on, blocks the destination.
// `already_timestamped`: the per-interface check has just recorded this announce's time, so
// it is measured without being added again (adding it twice would double the rate).
void record_announce_rate(RateTable& table, const base::Hash16& dest, double now,
                          bool already_timestamped = false);

}  // namespace rns::transport
