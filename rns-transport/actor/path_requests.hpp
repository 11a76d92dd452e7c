#pragma once
// Received path requests: ignored, answered for a local destination, answered from the path
// table, or passed on. The sending side is in outbound.hpp.

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-transport/actor/state.hpp"
#include "rns-transport/ingress.hpp"
#include "rns-wire/packet.hpp"

namespace rns::transport {

// The fields of a path-request payload.
struct PathRequest {
  Hash16 destination{};
  std::optional<Hash16> requester;  // the asking node's transport id, when it sent one
  base::ByteVec tag;                // 1 to 16 bytes; empty for a tagless request
};

// Splits a payload: nothing under 16 bytes; a transport id only from 33 bytes on; the tag
// is what follows, at most 16 bytes of it.
std::optional<PathRequest> parse_path_request(base::ByteSpan payload);

// Handles a DATA packet addressed to the path-request destination, received on
// `interface_id` (header hops already updated on receipt). An answer from the path table
// whose announce memory does not hold waits for the blocking pool to read it.
void handle_path_request(TransportState& state, const base::Bytes& raw, const wire::PacketHeader& header,
                         uint64_t interface_id);

// Whether a burst of path requests is arriving on the interface; starts and ends the burst.
// The request that ends a burst is still refused.
bool path_request_burst_active(IngressControl& ic, const base::Clock& clock);

}  // namespace rns::transport
