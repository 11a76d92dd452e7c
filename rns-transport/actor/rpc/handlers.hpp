#pragma once
// The row-producing work behind the transport's queries: path table and interface rows,
// path-interface suppression, blackhole rows, the identities behind cached announces, and
// the remote management payloads. Runs on the actor's task; nothing here blocks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-transport/actor/state.hpp"
#include "rns-transport/ingress.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::transport {

using IdentitySet = std::unordered_set<Hash16, base::ArrayHash>;

// The row of every path that has not expired at `now` (one expiring exactly now is listed).
std::vector<PathTableRpcEntry> list_path_table(const TransportState& state, double now);

// One row per registered interface, in registry order.
std::vector<InterfaceStatRpcEntry> list_interface_stats(const TransportState& state, double now);

// Events per second over the instants of `queue` at most 10 s old; 0.0 with `threshold` or fewer.
double event_frequency(const InstantRing& queue, size_t threshold, base::MonoInstant now);

// Ignores announces for `dest` on `interface_id` until now + `duration`; false (nothing
// recorded) unless the duration is finite and positive.
bool suppress_path_interface(TransportState& state, const Hash16& dest, uint64_t interface_id, double duration,
                             double now);

// The identity hash of a cached announce's public key; none without a key.
std::optional<Hash16> announce_identity_hash(const KnownDestination& entry);

// The identity hashes of every cached announce that carries a public key.
IdentitySet verified_identities(const TransportState& state);

// One row per blackhole entry; our own entries show the transport identity as their source.
std::vector<BlackholeRpcEntry> list_blackholes(const TransportState& state, const IdentitySet& verified);

// Removes the blackhole of `identity_hash`; whether there was one.
bool remove_blackhole(TransportState& state, const Hash16& identity_hash);

// Whether `entry` is still in force at `now`.
bool is_live_blackhole(const BlackholeEntry& entry, double now);

// The destinations in the path table whose cached announce carries the identity's key.
std::vector<Hash16> destinations_of_identity(const TransportState& state, const Hash16& identity_hash);

// Newest first; rows with equal timestamps keep their order.
void sort_recent_announces(std::vector<AnnounceRpcEntry>& rows);

// Removes the cached announces that nothing keeps: not retained, no live path, and idle too
// long; how many went.
size_t sweep_known_destinations(TransportState& state, double now);

// The remote management status payload: [interfaces] or [interfaces, link count].
base::ByteVec remote_status_payload(const TransportState& state, bool include_link_count);

// The remote management path payload: [hex destination, hops, timestamp, interface name] per path.
base::ByteVec remote_path_payload(const TransportState& state, const std::optional<Hash16>& destination,
                                  std::optional<uint8_t> max_hops);

}  // namespace rns::transport
