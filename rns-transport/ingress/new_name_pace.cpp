/*
 * Gives an identity a stock of new names that admit draws from and that refills with time up to a
 * ceiling. The refill is worked out on demand from the last count, so no timer runs. admit makes
 * room before it adds an identity, which keeps the table bounded, while may_admit changes nothing.
 */
#include "rns-transport/ingress/new_name_pace.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

namespace rns::transport {

double NewNamePace::refilled(const Allowance& allowance, base::MonoInstant now) {
  // A now earlier than the last count adds nothing instead of taking names away.
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - allowance.counted_at).count());
  return std::min(kNewNamesPerIdentity, allowance.names + elapsed / kNewNameRefillSeconds);
}

bool NewNamePace::may_admit(const base::Hash16& identity, base::MonoInstant now) const {
  auto it = identities_.find(identity);
  return it == identities_.end() || refilled(it->second, now) >= 1.0;
}

bool NewNamePace::admit(const base::Hash16& identity, base::MonoInstant now) {
  auto it = identities_.find(identity);
  if (it == identities_.end()) {
    make_room(now);
    it = identities_.emplace(identity, Allowance{kNewNamesPerIdentity, now}).first;
  }
  Allowance& allowance = it->second;
  // A refused call is stored too; names keeps its fraction, so asking often does not slow the
  // refill.
  allowance.names = refilled(allowance, now);
  allowance.counted_at = now;
  if (allowance.names < 1.0) return false;
  allowance.names -= 1.0;
  return true;
}

// Forgets the identities back at a full allowance, then, if that is not enough, the half
// counted longest ago: the one naming the most keeps being counted, so it stays.
void NewNamePace::make_room(base::MonoInstant now) {
  if (identities_.size() < kPacedIdentities) return;
  std::erase_if(identities_, [&](const auto& kv) { return refilled(kv.second, now) >= kNewNamesPerIdentity; });
  if (identities_.size() < kPacedIdentities) return;
  std::vector<base::MonoInstant> times;
  times.reserve(identities_.size());
  for (const auto& [identity, allowance] : identities_) times.push_back(allowance.counted_at);
  auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), middle, times.end());
  const base::MonoInstant cut = *middle;
  std::erase_if(identities_, [&](const auto& kv) { return kv.second.counted_at < cut; });
  // When all were counted at the same instant none is earlier than the cut, so one entry goes
  // regardless to make room.
  if (identities_.size() >= kPacedIdentities) identities_.erase(identities_.begin());
}

}  // namespace rns::transport
