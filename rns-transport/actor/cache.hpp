#pragma once
// Cache requests: a peer asks this node to send out again an announce it holds in its
// announce cache, named by the announce's packet hash; a local client asks for one it wants
// to hear again. An announce that memory does not hold is read on the blocking pool, and the
// request is answered when the read is back.

#include "base/bytes.hpp"
#include "rns-transport/actor/state.hpp"
#include "rns-wire/packet.hpp"

namespace rns::transport {

// Handles a DATA packet with context CacheRequest: replays the cached announce whose packet
// hash is the payload, when a path entry names it and transport is enabled.
void handle_cache_request(TransportState& state, const base::Bytes& raw, const wire::PacketHeader& header);

// The CacheRequest command: the cached announce with `packet_hash` goes through the receive
// pipeline as if from the local side; without one, a transport node asks the network for it
// with a cache request to `destination`.
void request_cached_announce(TransportState& state, const Hash32& packet_hash, const Hash16& destination);

}  // namespace rns::transport
