#pragma once
// An owned copy of the routing tables, taken on the actor; the routing-file writers read only
// this copy, so they may run on the blocking pool while the actor changes the live tables.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rns-transport/actor/state.hpp"

namespace rns::transport {

struct RoutingSnapshot {
  std::unordered_map<Hash16, PathEntry, base::ArrayHash> paths;
  std::unordered_map<Hash32, TunnelEntry, base::ArrayHash> tunnels;
  std::unordered_map<Hash16, BlackholeEntry, base::ArrayHash> blackholes;
  std::vector<KnownDestination> known_destinations;
  std::map<uint64_t, std::string> interface_names;  // interface id -> registered name
  std::optional<Hash16> transport_identity_hash;
};

}  // namespace rns::transport
