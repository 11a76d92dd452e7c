#pragma once
// Tunnels: a remote transport instance announces itself with a signed synthesis packet; the
// tunnel binds it to the receiving interface and keeps the paths learnt through it, so they
// can be restored when the remote side comes back on another interface.

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "rns-transport/actor/state.hpp"
#include "rns-wire/packet.hpp"

namespace rns::transport {

inline constexpr size_t kTunnelSynthesisMinPayload = 176;
// Anyone can mint identities and sign synthesis packets, so the table is capped; a new
// tunnel in a full table evicts the one closest to expiry.
inline constexpr size_t kMaxTunnels = 4096;
// Tunnels one neighbour (one key on one interface) may hold; a further one replaces that
// neighbour's tunnel closest to expiry. A remote instance synthesises one per interface.
inline constexpr size_t kMaxTunnelsPerNeighbour = 4;

// Handles a DATA packet addressed to the tunnel-synthesis destination: validates it, then
// creates or refreshes the tunnel on `interface_id` and restores its paths.
void handle_tunnel_synthesis(TransportState& state, const base::Bytes& raw, const wire::PacketHeader& header,
                             uint64_t interface_id);

// SHA-256 over the 64-byte public key followed by the 32-byte interface hash.
Hash32 compute_tunnel_id(base::ByteSpan public_key, base::ByteSpan interface_hash);

// Creates the tunnel (without paths) or moves it to `interface_id`; either way it expires
// 28800 s from `now`.
void handle_tunnel(std::unordered_map<Hash32, TunnelEntry, base::ArrayHash>& tunnel_table, const Hash32& tunnel_id,
                   uint64_t interface_id, double now);

// Copies the tunnel's paths that beat the path table into it (firing their path waiters)
// and drops the ones that do not from the tunnel. A path to a destination the table lacks is
// restored only while the destination budget has room; otherwise it stays in the tunnel.
void restore_tunnel_paths(TransportState& state, const Hash32& tunnel_id, uint64_t interface_id);

}  // namespace rns::transport
