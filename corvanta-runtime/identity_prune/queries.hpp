#pragma once
// The database side of identity pruning: the prune age setting and the two candidate queries.
// Each is a blocking job on a pooled connection that swallows its database errors.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "corvanta-db/connection/pool.hpp"

namespace corvanta::runtime {

inline constexpr uint32_t kDefaultPruneDays = 14;
inline constexpr uint64_t kMaxEvictionFetch = 100'000;

using ProtectedHashes = std::unordered_set<std::string>;

// The setting "known_identities_prune_days": absent or unreadable gives 14, 0 gives nothing
// (the time-based pass is off).
std::optional<uint32_t> load_prune_days(db::DbPool& pool);

// Identities last seen before `cutoff` that no one relates to, in row order; empty on failure.
std::vector<std::string> select_stale_identities(db::DbPool& pool, const ProtectedHashes& protected_hashes,
                                                 double cutoff);

// The `overflow` least recently seen unrelated identities last seen before `floor`.
std::vector<std::string> select_eviction_candidates(db::DbPool& pool, const ProtectedHashes& protected_hashes,
                                                    double floor, uint64_t overflow);

}  // namespace corvanta::runtime
