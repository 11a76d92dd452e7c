#pragma once
// The identity hashes the transport currently blackholes, shared with the owner of the
// transport: the actor rebuilds the set, anyone may read it.

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "base/bytes.hpp"

namespace rns::transport {

// Identity hashes of live blackhole entries, readable outside the actor.
struct BlackholedIdentities {
  mutable std::shared_mutex mu;
  std::unordered_set<base::Hash16, base::ArrayHash> hashes;  // guarded by mu

  bool contains(const base::Hash16& identity_hash) const {
    std::shared_lock lock(mu);
    return hashes.contains(identity_hash);
  }
};

}  // namespace rns::transport
