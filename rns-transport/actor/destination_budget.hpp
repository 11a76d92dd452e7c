#pragma once
// The budget of the tables that grow with every destination ever heard: paths, known
// destinations and announce rates. Departed clients leave their entries for a path's week
// (a rate entry for an hour); a busy public hub hearing new ones all the time would grow
// without end. Past its budget a table loses the entries of the destinations heard or used
// longest ago, which are those not heard for a long time.

#include <cstddef>

namespace rns::transport {

struct TransportState;

// Destinations each table keeps at most (known destinations the user retained aside). An
// entry of each of the three tables together takes about kBytesPerBudgetedDestination of
// memory, so the budget declares some 50 MB.
inline constexpr size_t kDestinationBudget = 20'000;
inline constexpr size_t kBytesPerBudgetedDestination = 2'500;

// Trims every table that has grown past `state.destination_budget` to nine tenths of it, the
// least recently heard or used first: one sort per tenth of growth. Paths, known destinations
// and rate entries of live destinations keep every rule as long as the table has room.
void enforce_destination_budget(TransportState& state);

}  // namespace rns::transport
