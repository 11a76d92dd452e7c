#pragma once
// Cache requests: a peer asks this node to send out again an announce it holds in its
// announce cache, named by the announce's packet hash.

#include "base/bytes.hpp"
#include "rns-transport/actor/path_requests.hpp"  // CachedAnnounceLoader
#include "rns-transport/actor/state.hpp"
#include "rns-wire/packet.hpp"

namespace rns::transport {

// Handles a DATA packet with context CacheRequest: replays the cached announce whose packet
// hash is the payload, when a path entry names it and transport is enabled.
void handle_cache_request(TransportState& state, const base::Bytes& raw, const wire::PacketHeader& header);

// handle_cache_request with the announce cache given (tests use their own).
void handle_cache_request(TransportState& state, const base::Bytes& raw, const wire::PacketHeader& header,
                          const CachedAnnounceLoader& load_announce);

}  // namespace rns::transport
