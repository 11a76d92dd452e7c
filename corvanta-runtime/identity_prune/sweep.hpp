#pragma once
// Identity pruning: the known-identity map and the identity_activity table grow with every
// announce heard, so identities no one relates to are removed by age (the setting
// "known_identities_prune_days") and, past a soft cap on the map, the oldest are evicted.
//
//   base::spawn(ex, run_identity_prune_timer(shutdown, state));   // 5 s after start, then daily

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/shutdown.hpp"

namespace corvanta::runtime {

struct RuntimeState;

inline constexpr std::string_view kIdentityPruneLogTarget = "corvanta_runtime::identity_prune";
inline constexpr std::chrono::seconds kFirstPruneDelay{5};
inline constexpr std::chrono::seconds kPrunePeriod{86'400};
inline constexpr uint64_t kKnownIdentitiesSoftCap = 25'000;
inline constexpr uint32_t kEvictionFloorDays = 90;
inline constexpr std::string_view kTimeBasedPass = "time-based identity prune";
inline constexpr std::string_view kCapBasedPass = "cap-based identity eviction";

struct PruneCounts {
  uint64_t pruned = 0;  // known-identity entries removed
  uint64_t kept = 0;    // size of the known-identity map as last seen
  friend bool operator==(const PruneCounts&, const PruneCounts&) = default;
};

// Removes one pass's hashes from the known-identity map (saved to the identity's files) and
// from identity_activity, and tells the interface of each. Nothing at all without a manager.
asio::awaitable<PruneCounts> remove_pruned_identities(std::vector<std::string> hashes,
                                                      std::shared_ptr<RuntimeState> state, std::string_view pass);

// Both passes; "identity_prune_completed" when anything was removed from the map.
asio::awaitable<PruneCounts> identity_prune_sweep(std::shared_ptr<RuntimeState> state);

// The first sweep 5 s after the start, then one a day, until the signal fires.
asio::awaitable<void> run_identity_prune_timer(base::ShutdownSignal shutdown, std::shared_ptr<RuntimeState> state);

}  // namespace corvanta::runtime
