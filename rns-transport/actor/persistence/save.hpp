#pragma once
// Writing the routing state: a snapshot of the tables taken on the actor, written to the
// routing files off the actor (or synchronously at shutdown).

#include <cstdint>
#include <filesystem>
#include <memory>

#include "rns-transport/actor/persistence/snapshot.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

// A copy of the tables a save writes; runs on the actor.
RoutingSnapshot collect_routing_snapshot(const TransportState& state);

// Where and in which order a save writes.
struct RoutingSaveTarget {
  std::filesystem::path storage_dir;
  std::shared_ptr<RoutingSaveOrder> order;
  uint64_t generation = 0;
};

// Writes every routing file from `snapshot`, going on past a failed file; true when none
// failed. Stops early, without failing, once a newer snapshot has begun writing.
bool save_routing_state(const RoutingSaveTarget& target, const RoutingSnapshot& snapshot);

// Takes a snapshot with the next generation, for a save into `storage_dir`.
std::pair<RoutingSaveTarget, RoutingSnapshot> prepare_routing_save(TransportState& state);

// Waits (up to 15 s) for a background save, then writes the routing state on the calling
// thread; a failed file leaves the state dirty.
void save_routing_state_sync(TransportState& state);

// Marks the state dirty again when the last background save failed, so the trigger retries.
void note_failed_routing_save(TransportState& state);

}  // namespace rns::transport
