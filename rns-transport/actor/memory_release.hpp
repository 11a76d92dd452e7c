#pragma once
// Handing freed heap back to the system once many interfaces have gone: a hub whose crowd of
// clients left keeps their buffers' pages in the allocator's free lists otherwise, and its
// resident memory stays at the crowd's size.

#include <optional>

#include "rns-transport/actor/state.hpp"

namespace rns::transport {

// Interfaces forgotten since the last release after which one is due.
inline constexpr size_t kReleaseAfterDepartures = 32;
// A release waits until departures have paused this long, so a crowd leaving at once is
// trimmed once, after the last of it...
inline constexpr double kDepartureLull = 5.0;
// ...or this long after the first departure counted, so steady churn is trimmed too.
inline constexpr double kDepartureReleaseLimit = 60.0;

// A departures' release is followed by one more this long after, once the bookkeeping of the
// crowd's path requests (120 s) has expired: its small entries pinned pages between the
// crowd's freed ones, although they freed little themselves.
inline constexpr double kFollowUpRelease = 125.0;

// Besides, the free heap is looked at this often off the actor: tables that expire long after
// a crowd left (request tags, destinations heard once) free the pages they pinned, and
// freed heap of at least kNewFreeHeap more than the least seen since the last release is
// handed back.
inline constexpr double kHeapCheckPeriod = 60.0;
inline constexpr size_t kNewFreeHeap = size_t{4} << 20;

// Whether the allocator's `free_bytes` call for a release, given the least free heap seen
// since the last one (`floor`, which it updates).
bool free_heap_calls_for_release(size_t free_bytes, size_t& floor);

// An interface has been forgotten at `t`.
void note_departure(TransportState& state, double t);
// Posts the release to the blocking pool when it is due; whether it did.
bool release_memory_if_due(TransportState& state, double t);
// When the release falls due, if one is pending: the actor's rest ends there.
std::optional<double> memory_release_due(const TransportState& state);

}  // namespace rns::transport
