/*
 * Turns counted departures and a follow-up time into one due time, which the actor asks for to end
 * its rest and then acts on. The decision runs on the actor against TransportState. The heap calls
 * run in blocking jobs that get only the heap_watch pointer, so the floor they share lives outside
 * the actor's own fields.
 */
#include "rns-transport/actor/memory_release.hpp"

#include <malloc.h>

#include <algorithm>
#include <memory>

#include "base/bytes.hpp"
#include "rns-transport/actor/persistence/persistence.hpp"

namespace rns::transport {

namespace {

// The trim walks every arena under its lock: never on the actor.
void release_heap(HeapWatch& watch) {
  base::release_cached_blocks();
  malloc_trim(0);
  watch.floor = mallinfo2().fordblks;
}

// With first_at 0 and last_at 58, the lull would end at 63 but the limit at 60, so 60 is returned.
std::optional<double> departures_release_due(const TransportState& state) {
  const DepartureRelease& release = state.departure_release;
  if (release.departures < kReleaseAfterDepartures) return std::nullopt;
  return std::min(release.last_at + kDepartureLull, release.first_at + kDepartureReleaseLimit);
}

void check_free_heap(HeapWatch& watch) {
  size_t floor = watch.floor;
  if (free_heap_calls_for_release(mallinfo2().fordblks, floor)) {
    release_heap(watch);
  } else {
    watch.floor = floor;
  }
}

}  // namespace

bool free_heap_calls_for_release(size_t free_bytes, size_t& floor) {
  // Lowering the floor first means a shrinking free heap never asks for a release: from a floor of
  // 20 MiB, 23 is refused and 24 accepted.
  floor = std::min(floor, free_bytes);
  return free_bytes >= floor + kNewFreeHeap;
}

void note_departure(TransportState& state, double t) {
  DepartureRelease& release = state.departure_release;
  if (release.departures++ == 0) release.first_at = t;
  release.last_at = t;
}

std::optional<double> memory_release_due(const TransportState& state) {
  auto due = departures_release_due(state);
  if (state.heap_follow_up_at > 0.0) due = std::min(due.value_or(state.heap_follow_up_at), state.heap_follow_up_at);
  return due;
}

bool release_memory_if_due(TransportState& state, double t) {
  const auto departures = departures_release_due(state);
  const bool after_departures = departures && t >= *departures;
  const bool follow_up = state.heap_follow_up_at > 0.0 && t >= state.heap_follow_up_at;
  if (!after_departures && !follow_up) {
    // Not a reason to wake: a pass comes at least once a minute while anything expires.
    if (t - state.last_heap_check_at >= kHeapCheckPeriod) {
      state.last_heap_check_at = t;
      run_blocking_job(state, [watch = state.heap_watch] { check_free_heap(*watch); });
    }
    return false;
  }
  // When both are due, the departures win: one job is posted and the follow-up moves to 125 s from
  // now.
  if (after_departures) {
    state.departure_release = DepartureRelease{};
    state.heap_follow_up_at = t + kFollowUpRelease;
  } else {
    state.heap_follow_up_at = 0.0;
  }
  state.last_heap_check_at = t;
  ++state.memory_releases;
  run_blocking_job(state, [watch = state.heap_watch] { release_heap(*watch); });
  return true;
}

}  // namespace rns::transport
