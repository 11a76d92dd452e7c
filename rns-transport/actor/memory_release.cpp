#include "rns-transport/actor/memory_release.hpp"

#include <malloc.h>

#include <algorithm>

#include "rns-transport/actor/persistence/persistence.hpp"

namespace rns::transport {

void note_departure(TransportState& state, double t) {
  DepartureRelease& release = state.departure_release;
  if (release.departures++ == 0) release.first_at = t;
  release.last_at = t;
}

std::optional<double> memory_release_due(const TransportState& state) {
  const DepartureRelease& release = state.departure_release;
  if (release.departures < kReleaseAfterDepartures) return std::nullopt;
  return std::min(release.last_at + kDepartureLull, release.first_at + kDepartureReleaseLimit);
}

bool release_memory_if_due(TransportState& state, double t) {
  const auto due = memory_release_due(state);
  if (!due || t < *due) return false;
  state.departure_release = DepartureRelease{};
  ++state.memory_releases;
  // The trim walks every arena under its lock: not on the actor.
  run_blocking_job(state, [] { malloc_trim(0); });
  return true;
}

}  // namespace rns::transport
