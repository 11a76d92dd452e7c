#pragma once
// Received proofs: link proofs, receipts, and proofs routed back along the reverse table.

#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

// Relays link proofs, resolves receipts, routes proofs back along the reverse table and
// hands proofs of local links to them.
void process_proof(TransportState& state, const ReceivedPacket& packet);

}  // namespace rns::transport
