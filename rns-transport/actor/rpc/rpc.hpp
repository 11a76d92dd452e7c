#pragma once
// The transport's query dispatcher: answers one RpcRequest against the actor's state.

#include "rns-transport/actor/state.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::transport {

// Answers `request`, consuming it; never fails as a whole (failures are answers).
RpcResponse handle_rpc(TransportState& state, RpcRequest request);

// Marks the routing state changed and due, so the next maintenance pass starts a save.
void request_routing_state_save(TransportState& state);

}  // namespace rns::transport
