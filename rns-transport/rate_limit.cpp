/*
 * Keeps recent announce times, a violation count and a block time per destination, in a table both
 * public functions work on. check_interface_announce_rate judges the gap since the last counted
 * announce, while record_announce_rate judges the mean rate over the stored times; a block set by
 * either holds in both. When both handle one announce, the check goes first and the recorder is
 * told that the time is already stored.
 */
#include "rns-transport/rate_limit.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace rns::transport {
namespace {

constexpr const char* kLogTarget = "rns_transport::rate_limit";
constexpr double kMaxRate = 1.0;  // announces per second
constexpr uint32_t kFreeViolations = 2;
constexpr double kBasePenalty = 60.0;
constexpr double kMaxPenalty = 3600.0;

// 60 s doubled for every violation beyond the third, capped at an hour.
double penalty_for(uint32_t violations) {
  // Needs at least 3 violations, or the unsigned subtraction wraps: 3 gives no doubling and 60 s,
  // 5 gives two and 240 s.
  uint32_t doublings = violations - (kFreeViolations + 1);
  if (doublings >= 6) return kMaxPenalty;  // 60 * 2^6 already exceeds the cap
  return std::min(kBasePenalty * static_cast<double>(1u << doublings), kMaxPenalty);
}

// Stops at the maximum, since wrapping to 0 would wipe out the whole count.
uint32_t saturating_increment(uint32_t value) { return value == UINT32_MAX ? value : value + 1; }

}  // namespace

void RecentTimes::push(double time) {
  if (count_ == kCapacity) {
    std::copy(times_.begin() + 1, times_.end(), times_.begin());
    --count_;
  }
  times_[count_++] = time;
}

InterfaceRateVerdict check_interface_announce_rate(RateTable& table, const base::Hash16& dest,
                                                   const InterfaceRateSettings& settings, double now) {
  if (!settings.target) return InterfaceRateVerdict::NotApplicable;
  auto [it, inserted] = table.try_emplace(dest);
  RateEntry& entry = it->second;
  if (inserted) {
    entry.timestamps.push(now);
    entry.last = now;
    return InterfaceRateVerdict::Allowed;
  }
  // The block's last instant is still blocked here, whereas record_announce_rate already counts an
  // announce at that time.
  if (now <= entry.blocked_until) return InterfaceRateVerdict::Blocked;

  entry.timestamps.push(now);
  if (now - entry.last < *settings.target) {
    entry.rate_violations = saturating_increment(entry.rate_violations);
  } else if (entry.rate_violations > 0) {
    --entry.rate_violations;
  }
  // `last` stays at the previous allowed announce, so the block runs from there: target 3600 and
  // penalty 600 end it 4200 s after that announce, however late the early one came.
  if (entry.rate_violations > settings.grace.value_or(0)) {
    entry.blocked_until = entry.last + *settings.target + settings.penalty.value_or(0.0);
    return InterfaceRateVerdict::Blocked;
  }
  entry.last = now;
  return InterfaceRateVerdict::Allowed;
}

void record_announce_rate(RateTable& table, const base::Hash16& dest, double now, bool already_timestamped) {
  RateEntry& entry = table[dest];
  if (now < entry.blocked_until) return;

  if (!already_timestamped) entry.timestamps.push(now);
  entry.last = now;
  // n times enclose n - 1 gaps: three times over 4 s give 0.5 per second. With a zero span the
  // earlier rate stands.
  if (entry.timestamps.size() >= 2) {
    double span = entry.timestamps.newest() - entry.timestamps.oldest();
    if (span > 0.0) entry.rate = static_cast<double>(entry.timestamps.size() - 1) / span;
  }
  // A rate of exactly 1 is no violation. Returning leaves the count as it is; this function never
  // lowers it.
  if (!(entry.rate > kMaxRate)) return;

  entry.rate_violations = saturating_increment(entry.rate_violations);
  BASE_LOG(debug, kLogTarget, "rate limit violation detected", {"dest", base::to_hex(dest)},
           {"rate", entry.rate}, {"violations", entry.rate_violations});
  if (entry.rate_violations > kFreeViolations) {
    double penalty = penalty_for(entry.rate_violations);
    entry.blocked_until = now + penalty;
    BASE_LOG(debug, kLogTarget, "rate limit penalty applied", {"dest", base::to_hex(dest)},
             {"penalty_secs", penalty});
  }
}

}  // namespace rns::transport
