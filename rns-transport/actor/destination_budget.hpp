#pragma once
// The budget of the tables that grow with every destination ever heard: paths, known
// destinations, announce rates and the paths kept in tunnels. Departed clients leave their
// entries for a path's week (a rate entry for an hour); a busy public hub hearing new ones
// all the time would grow without end. Past its budget a table gives up entries, first from
// the source that holds the most: one announcing identity, one receiving interface (a
// listener's connections from one remote host counting as one), or one tunnel. Within a
// source, and once no source holds more than its share, entries only heard go before those
// that recently carried traffic, served a link or answered a path request, oldest first.

#include <cstddef>

namespace rns::transport {

struct TransportState;

// Destinations each table keeps at most (known destinations the user retained aside). An
// entry of each of the three tables together takes about kBytesPerBudgetedDestination of
// memory, so the budget declares some 50 MB.
inline constexpr size_t kDestinationBudget = 20'000;
inline constexpr size_t kBytesPerBudgetedDestination = 2'500;
// What one source may hold of a full table before it gives up entries ahead of the others:
// a sixteenth of the budget.
inline constexpr size_t kSourceShareDivisor = 16;
// Seconds for which a path that carried traffic or answered a path request counts as in use.
inline constexpr double kRecentUseWindow = 3'600.0;

// Trims every table that has grown past `state.destination_budget` to nine tenths of it: one
// sort per tenth of growth, never a walk per announce. Paths, known destinations and rate
// entries of live destinations keep every rule as long as the table has room.
void enforce_destination_budget(TransportState& state);

// Paths a tunnel restore may add to the path table without taking it past its budget.
size_t destination_budget_room(const TransportState& state);

}  // namespace rns::transport
